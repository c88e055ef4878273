#pragma once

// Wire answers as the service makes them: a standard raw deflater primed with the wire's
// preset dictionary.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "helper/net/wire.h"

namespace tg::testing {

// `bits` -MAX_WBITS makes a raw stream (the wire's), 16 + MAX_WBITS a gzip member.
inline std::vector<std::uint8_t> zipped_with(std::string_view text, int bits, bool primed) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (primed) {
    const auto dictionary = tg::net::wire_dictionary();
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  std::vector<std::uint8_t> out(deflateBound(&z, text.size()) + 64);
  z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::vector<std::uint8_t> wire_zip(std::string_view text) {
  return zipped_with(text, -MAX_WBITS, true);
}

inline std::vector<std::uint8_t> gzip_bytes(std::string_view text) {
  return zipped_with(text, 16 + MAX_WBITS, false);
}

}  // namespace tg::testing
