// The body of every reply: a ChunkedBytes, sent block by block as it lies,
// with no copy into a single buffer. Its Content-Length is its size.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <utility>

#include "base/chunked_bytes.h"

namespace nv {

struct ReplyBody {
  using value_type = ChunkedBytes;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  // Hands the blocks to the serializer a few at a time, so that one write
  // call can take several of them.
  class writer {
   public:
    // At most this many blocks per write call.
    static constexpr std::size_t kBatch = 16;

    // A run of consecutive blocks.
    class const_buffers_type {
     public:
      using value_type = boost::asio::const_buffer;
      using const_iterator = const boost::asio::const_buffer*;
      const_iterator begin() const { return buffers_.data(); }
      const_iterator end() const { return buffers_.data() + count_; }

     private:
      friend class writer;
      std::array<boost::asio::const_buffer, kBatch> buffers_;
      std::size_t count_ = 0;
    };

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : blocks_(body.blocks()) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      if (next_ == blocks_.size()) return boost::none;
      const_buffers_type batch;
      batch.count_ = std::min(kBatch, blocks_.size() - next_);
      for (std::size_t i = 0; i < batch.count_; ++i, ++next_) {
        batch.buffers_[i] = boost::asio::buffer(blocks_[next_]);
      }
      return std::make_pair(batch, next_ < blocks_.size());
    }

   private:
    const std::vector<std::string>& blocks_;
    std::size_t next_ = 0;
  };
};

}  // namespace nv
