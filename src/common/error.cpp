/*
 * Maps each error kind to the bare text that Error::Of and Error::Wrap put in front; any kind
 * without a case here, None among them, reads "error".
 */
#include "common/error.h"

namespace fm {

std::string_view KindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unauthorized:
      return "unauthorized";
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::BadRequest:
      return "bad request";
    case ErrorKind::Conflict:
      return "conflict";
    case ErrorKind::None:
      break;
  }
  return "error";
}

}  // namespace fm
