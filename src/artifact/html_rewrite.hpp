#pragma once

#include <string>
#include <string_view>

namespace tessary::artifact {

// Untrusted HTML without what may open nested browsing contexts or act only without scripts:
// resource-hint links (every link element when `all_links`), of any namespace, since an
// engine's look-ahead for resources takes foreign links for links too; noscript, iframe, object
// and embed elements with their content; and with each declarative shadow root's
// `shadowrootmode` moved to "data-tessary-shadowrootmode". The text is tokenized as a browser
// would and never parsed into a tree: the output is the input without the removed byte ranges,
// plus the template edits (and a "<" left before a removed tag written as "&lt;"). Inside
// foreign content the open elements are followed as the parser's tree builder follows them.
// Markup that parsers may read differently, whose reading depends on a table, form or select
// around foreign content, a CDATA section holding a link, or foreign content more than 512
// elements deep gives "".
std::string rewrite_untrusted_html(std::string_view html, bool all_links);

}  // namespace tessary::artifact
