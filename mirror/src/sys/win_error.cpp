/*
 * Carries failures between three vocabularies: errno values, Win32 codes wrapped in an HRESULT,
 * and the short refusal words of disk operations. A failed system call enters through
 * error_from_errno, which keeps the errno beside the translated code, while the mirror's own
 * checks enter through win32_error with errno 0. SysError::message uses that difference to choose
 * its text, and disk_refusal_of looks at the code alone.
 */
#include "sys/win_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/sys_error.h"
#include "sys/cloud_files.h"

namespace tg::mirror::sys {
namespace {

// The upper half of an HRESULT that wraps a Win32 code; the code fills the lower 16 bits.
// Unsupported, Win32 50, becomes 0x80070032.
constexpr std::uint32_t win32_facility = 0x80070000u;

struct CodeText {
  std::uint32_t code;
  const char* text;
};

// Texts for errors made by our own checks, which have no errno to describe them.
constexpr CodeText own_texts[] = {
    {win32::file_not_found, "The file was not found"},
    {win32::path_not_found, "The folder that should hold the entry was not found"},
    {win32::access_denied, "Access is denied"},
    {win32::sharing_violation, "The file is in use by another program"},
    {win32::lock_violation, "Part of the file is locked by another program"},
    {win32::file_exists, "The file already exists"},
    {win32::invalid_parameter, "The parameter is not valid"},
    {win32::invalid_name, "The name is not valid"},
    {win32::dir_not_empty, "The folder is not empty"},
    {win32::already_exists, "An entry of that name already exists"},
    // The placeholder layer's own refusals.
    {win32::not_a_cloud_file, "The file is not a placeholder of the mirror"},
    {win32::cloud_file_already_connected,
     "Another program is already connected to the folder as its provider"},
};

}  // namespace

bool SysError::is(std::uint32_t code) const noexcept {
  return hresult == (win32_facility | (code & 0xFFFFu));
}

std::int64_t SysError::win32_code() const noexcept {
  // Codes run from 0 to 0xFFFF, so -1 cannot be mistaken for one, and disk_refusal_of sends it to
  // its default.
  if ((hresult & 0xFFFF0000u) != win32_facility) return -1;
  return static_cast<std::int64_t>(hresult & 0xFFFFu);
}

std::string SysError::message() const {
  std::string text;
  // The errno comes first because it says more than the code: EACCES, EPERM and EISDIR all share
  // access_denied.
  if (os_errno != 0) {
    text = sys_error_text(os_errno);
  } else if (hresult == e_fail) {
    text = "Unspecified error";
  } else {
    text = "System error";
    // A code without a row keeps the general text; the number appended below still identifies it.
    for (const CodeText& row : own_texts) {
      if (is(row.code)) text = row.text;
    }
  }
  // "0x", eight digits and the terminator take 11 bytes.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", hresult);
  return text + " (" + code + ")";
}

std::uint32_t win32_code_of_errno(int error) noexcept {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
    case ESTALE:  // the entry a handle named is gone
      return win32::file_not_found;
    case ENOTDIR:  // a component of the path is not a folder
      return win32::path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR:  // a folder opened as a file is refused as access, as on Windows
      return win32::access_denied;
    case EBUSY:
    case ETXTBSY:
      return win32::sharing_violation;
    // On Linux EWOULDBLOCK has the value of EAGAIN, as ENOTSUP has that of EOPNOTSUPP, so a case
    // for either would be a duplicate and not compile.
    case EAGAIN:
    case EDEADLK:
    case ENOLCK:
      return win32::lock_violation;
    case EEXIST:
      return win32::already_exists;
    case ENOTEMPTY:
      return win32::dir_not_empty;
    case EILSEQ:
      return win32::invalid_name;
    case ENAMETOOLONG:
      return win32::filename_exceeds_range;
    case EINVAL:
      return win32::invalid_parameter;
    case ENOSPC:
      return win32::disk_full;
    case EDQUOT:
      return win32::disk_quota_exceeded;
    case EROFS:
      return win32::write_protect;
    case EXDEV:
      return win32::not_same_device;
    case EMFILE:
    case ENFILE:
      return win32::too_many_open_files;
    case ENOMEM:
      return win32::not_enough_memory;
    case EBADF:
      return win32::invalid_handle;
    case EOPNOTSUPP:
    case ENOTTY:
      return win32::not_supported;
    case EFBIG:
      return win32::file_too_large;
    case EMLINK:
      return win32::too_many_links;
    case ELOOP:
      return win32::cant_resolve_filename;
    case ETIMEDOUT:
      return win32::timeout;
    case EIO:
      return win32::io_device;
    default:
      // An errno without a case loses its meaning only in the code; error_from_errno still stores
      // the number itself.
      return win32::gen_failure;
  }
}

SysError error_from_errno(int error) noexcept {
  const std::uint32_t code = win32_code_of_errno(error);
  // Errno 0 would otherwise give 0x80070000, a failure wrapping the success code 0. With e_fail
  // the result still reads as a failure, and message() calls it unspecified.
  return SysError{code == 0 ? e_fail : (win32_facility | code), error};
}

SysError win32_error(std::uint32_t code) noexcept {
  // The zero errno makes message() look the text up in own_texts.
  return SysError{win32_facility | (code & 0xFFFFu), 0};
}

std::string_view refusal_word(DiskRefusal refusal) noexcept {
  switch (refusal) {
    case DiskRefusal::invalid_name:
      return "invalid_name";
    case DiskRefusal::no_parent:
      return "no_parent";
    case DiskRefusal::exists:
      return "exists";
    case DiskRefusal::moved:
      return "moved";
    case DiskRefusal::changed:
      return "changed";
    case DiskRefusal::busy:
      return "busy";
    case DiskRefusal::not_empty:
      return "not_empty";
    case DiskRefusal::outside:
      return "outside";
    case DiskRefusal::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator lacks its word.
  return "failed";
}

DiskRefusal disk_refusal_of(const SysError& error) noexcept {
  switch (error.win32_code()) {
    case win32::file_not_found:
      // ENOENT and ESTALE both arrive here, as win32_code_of_errno folds them into file_not_found.
      return DiskRefusal::moved;
    case win32::path_not_found:
      return DiskRefusal::no_parent;
    case win32::access_denied:
    case win32::sharing_violation:
    case win32::lock_violation:
      // Refused access counts as busy too, so EACCES and EPERM end up here beside EBUSY and
      // ETXTBSY.
      return DiskRefusal::busy;
    case win32::file_exists:
    case win32::already_exists:
      return DiskRefusal::exists;
    case win32::invalid_name:
      return DiskRefusal::invalid_name;
    case win32::dir_not_empty:
      return DiskRefusal::not_empty;
    // Takes the remaining codes, such as disk_full, and the -1 of an error that wraps no Win32
    // code.
    default:
      return DiskRefusal::failed;
  }
}

}  // namespace tg::mirror::sys
