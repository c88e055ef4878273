#pragma once

// The one mapping from operating-system errors to the Windows error codes the mirror reports and
// to the words of refused disk work. Errors travel as HRESULTs: a Win32 code c as 0x80070000 | c,
// shown as "message (0x8007000C)" so that texts match on every platform.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tg::mirror::sys {

// The Win32 codes the mirror tells apart.
namespace win32 {
inline constexpr std::uint32_t invalid_function = 1;
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t path_not_found = 3;
inline constexpr std::uint32_t too_many_open_files = 4;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t not_enough_memory = 8;
inline constexpr std::uint32_t not_same_device = 17;
inline constexpr std::uint32_t write_protect = 19;
inline constexpr std::uint32_t gen_failure = 31;
inline constexpr std::uint32_t sharing_violation = 32;
inline constexpr std::uint32_t lock_violation = 33;
inline constexpr std::uint32_t not_supported = 50;
inline constexpr std::uint32_t file_exists = 80;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t disk_full = 112;
inline constexpr std::uint32_t invalid_name = 123;
inline constexpr std::uint32_t dir_not_empty = 145;
inline constexpr std::uint32_t already_exists = 183;
inline constexpr std::uint32_t filename_exceeds_range = 206;
inline constexpr std::uint32_t file_too_large = 223;
inline constexpr std::uint32_t io_device = 1117;
inline constexpr std::uint32_t directory = 267;
inline constexpr std::uint32_t too_many_links = 1142;
inline constexpr std::uint32_t disk_quota_exceeded = 1295;
inline constexpr std::uint32_t timeout = 1460;
inline constexpr std::uint32_t cant_resolve_filename = 1921;
}  // namespace win32

// The HRESULT of an error that has no Win32 code ("unspecified error").
inline constexpr std::uint32_t e_fail = 0x80004005u;

// A Windows error: the HRESULT, and the errno it was made from (0 when one of our own checks
// made it), whose system text is shown.
struct SysError {
  std::uint32_t hresult = e_fail;
  int os_errno = 0;

  // True when this is the Win32 error `code` in its HRESULT form.
  [[nodiscard]] bool is(std::uint32_t code) const noexcept;
  // The Win32 code, or nothing (-1) when the HRESULT is not in the Win32 form.
  [[nodiscard]] std::int64_t win32_code() const noexcept;
  // "system message (0x80070002)": the system's text for the error and its code.
  [[nodiscard]] std::string message() const;
};

template <typename T>
using SysResult = Result<T, SysError>;

// The Win32 code an errno stands for (ENOENT 2, EACCES 5, EBUSY 32, EEXIST 183, ...); 0 for
// errno 0, which answers the unspecified error rather than success.
[[nodiscard]] std::uint32_t win32_code_of_errno(int error) noexcept;
// The error of a failed call that set `error` (errno).
[[nodiscard]] SysError error_from_errno(int error) noexcept;
// An error made by a check of our own, such as a name the mirror refuses.
[[nodiscard]] SysError win32_error(std::uint32_t code) noexcept;

// Why a disk operation was not carried out, in declaration order.
enum class DiskRefusal {
  invalid_name,
  no_parent,
  exists,
  moved,
  changed,
  busy,
  not_empty,
  outside,
  failed,
};

// The word the page receives ("invalid_name", "no_parent", ...).
[[nodiscard]] std::string_view refusal_word(DiskRefusal refusal) noexcept;

// The one mapping from Windows errors to refusal words. `changed` and `outside` never come from
// here: they come from the mirror's own checks. Anything not in the Win32 form is `failed`.
[[nodiscard]] DiskRefusal disk_refusal_of(const SysError& error) noexcept;

}  // namespace tg::mirror::sys
