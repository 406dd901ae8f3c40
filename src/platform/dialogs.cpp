/*
 * Maps message box kinds to fixed lower-case names.
 */
#include "platform/dialogs.hpp"

namespace tessary::platform {

const char* message_kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::kInfo:
      return "info";
    case MessageKind::kWarning:
      return "warning";
    case MessageKind::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators.
  return "info";
}

}  // namespace tessary::platform
