// Ad hoc JSON reply objects ({"items": ...}, {"user": ..., "version": ...}).
// Keys must be added in ascending byte order, which is how such replies are
// written.
#pragma once

#include <string_view>

#include "common/json.h"
#include "panel/http/helpers.h"
#include "panel/http/request.h"

namespace fm::panel {

class replyObject {
 public:
  replyObject() { w_.BeginObject(); }

  template <class T>
  replyObject& Add(std::string_view key, const T& value) {
    w_.Key(key);
    json::WriteValue(w_, value);
    return *this;
  }

  // Status 200 with the object and a line feed; an object that cannot be
  // encoded gives 200 with an empty body, as writeJSON does.
  Response Done() {
    w_.EndObject();
    Response res;
    if (w_.failed()) {
      res.headers.Set("Content-Type", kJSONContentType);
      return res;
    }
    writeJSONText(res, w_.str());
    return res;
  }

 private:
  json::Writer w_;
};

// A reply holding only an error.
inline Response errorReply(int status, std::string_view message) {
  Response res;
  writeError(res, status, message);
  return res;
}

inline Response storeErrorReply(const Error& err) {
  Response res;
  writeStoreError(res, err);
  return res;
}

}  // namespace fm::panel
