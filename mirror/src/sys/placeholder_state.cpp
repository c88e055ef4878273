/*
 * Gives the reader and the maker for a folder without placeholders. The reader takes a file's size
 * from its stat and passes a stat failure on; the maker refuses with EOPNOTSUPP before touching
 * anything.
 */
#include "sys/placeholder_state.h"

#include <cerrno>

namespace tg::mirror::sys {
namespace {

class PlainFiles final : public PlaceholderReader {
 public:
  SysResult<PlaceholderState> state(const Handle& file) const override {
    SysResult<EntryStat> st = stat_entry(file);
    if (!st) return st.error();
    return PlaceholderState{{}, st->size, false, true};
  }
  bool always_present() const noexcept override { return true; }
};

class NoPlaceholders final : public PlaceholderMaker {
 public:
  SysResult<void> convert(std::string_view, Kind, std::string_view) const override {
    return error_from_errno(EOPNOTSUPP);
  }
  SysResult<void> create(std::string_view, std::string_view, std::uint64_t) const override {
    return error_from_errno(EOPNOTSUPP);
  }
};

}  // namespace

const PlaceholderMaker& no_placeholders() noexcept {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const NoPlaceholders maker;
  return maker;
}

const PlaceholderReader& plain_files() noexcept {
  static const PlainFiles reader;
  return reader;
}

}  // namespace tg::mirror::sys
