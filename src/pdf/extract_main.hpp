#pragma once

namespace tessary::pdf {

// The document-text extraction mode: one document on standard input, its text on standard
// output. Returns 0 (text written), 2 (reading failed), 3 (input larger than 64 MiB),
// 4 (writing failed) or 5 (format not recognised or extraction failed); messages go to
// standard error, one line each.
int extract_document_main();

}  // namespace tessary::pdf
