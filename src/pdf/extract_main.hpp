#pragma once

namespace tessary::pdf {

// The document-text extraction mode: one document on standard input, its text on standard
// output. Returns 0 (text written), 2 (reading failed), 3 (input larger than 64 MiB),
// 4 (writing failed) or 5 (format not recognised or extraction failed); messages go to
// standard error, one line each.
//
// Started by the application, it ends with it: it asks for SIGKILL when its parent goes and,
// when kExtractParentVariable names a process other than its parent (the parent went before
// the request took hold), returns 2 at once. Its address space is capped at
// kExtractAddressSpace (not in sanitizer builds), so a document built to blow up in memory ends
// the run, not the machine.
int extract_document_main();

inline constexpr char kExtractParentVariable[] = "TESSARY_EXTRACT_PARENT";
inline constexpr unsigned long long kExtractAddressSpace = 1ULL << 30;

}  // namespace tessary::pdf
