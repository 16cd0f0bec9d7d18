// A Beast body type that streams a span of an open file (a static file's
// reply) with pread, so the file's position is never shared and the writer
// may take the body by const. Only the session includes it.
#pragma once

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "panel/http/request.h"

namespace fm::panel {

struct FileSpanBody {
  using value_type = FileContent;

  static std::uint64_t size(const value_type& v) { return v.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body), pos_(body.offset), remain_(body.length) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      if (remain_ == 0) {
        ec = {};
        return boost::none;
      }
      size_t amount = remain_ < sizeof buf_ ? static_cast<size_t>(remain_) : sizeof buf_;
      ssize_t n;
      do {
        n = ::pread(body_.file->fd(), buf_, amount, static_cast<off_t>(pos_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {  // the file shrank under us
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      pos_ += static_cast<uint64_t>(n);
      remain_ -= static_cast<uint64_t>(n);
      ec = {};
      return {{const_buffers_type(buf_, static_cast<size_t>(n)), remain_ > 0}};
    }

   private:
    const value_type& body_;
    uint64_t pos_;
    uint64_t remain_;
    char buf_[16384];
  };
};

}  // namespace fm::panel
