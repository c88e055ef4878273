#include "sys/placeholder_state.h"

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

}  // namespace

const PlaceholderReader& plain_files() noexcept {
  static const PlainFiles reader;
  return reader;
}

}  // namespace tg::mirror::sys
