/*
 * Checks the path from a Linux errno to a Win32 error code, to the refusal word that callers act
 * on, and to the message people read. The code is the link between them: several errnos may share
 * one, and the refusal is chosen from the code, so errors that never had an errno work too.
 */
#include "sys/win_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "sys/cloud_files.h"

namespace tg::mirror::sys {
namespace {

struct Row {
  int error;
  std::uint32_t hresult;
  const char* word;
};

// errno -> Win32 code (as its HRESULT) -> refusal word, in one table.
TEST(WinError, ErrnoToCodeToWord) {
  // A Win32 code sits in the low 16 bits under 0x8007: `EEXIST` becomes 183, which is 0xB7, giving
  // 0x800700B7. Errno 0 maps to the unspecified error, not to success.
  const Row rows[] = {
      {ENOENT, 0x80070002, "moved"},
      {ESTALE, 0x80070002, "moved"},
      {ENOTDIR, 0x80070003, "no_parent"},
      {EACCES, 0x80070005, "busy"},
      {EPERM, 0x80070005, "busy"},
      {EISDIR, 0x80070005, "busy"},
      {EBUSY, 0x80070020, "busy"},
      {ETXTBSY, 0x80070020, "busy"},
      {EAGAIN, 0x80070021, "busy"},
      {EDEADLK, 0x80070021, "busy"},
      {EEXIST, 0x800700B7, "exists"},
      {ENOTEMPTY, 0x80070091, "not_empty"},
      {EILSEQ, 0x8007007B, "invalid_name"},
      {ENAMETOOLONG, 0x800700CE, "failed"},
      {EINVAL, 0x80070057, "failed"},
      {ENOSPC, 0x80070070, "failed"},
      {EDQUOT, 0x8007050F, "failed"},
      {EROFS, 0x80070013, "failed"},
      {EXDEV, 0x80070011, "failed"},
      {EMFILE, 0x80070004, "failed"},
      {ENOMEM, 0x80070008, "failed"},
      {EBADF, 0x80070006, "failed"},
      {EOPNOTSUPP, 0x80070032, "failed"},
      {ELOOP, 0x80070781, "failed"},
      {EIO, 0x8007045D, "failed"},
      {EPROTO, 0x8007001F, "failed"},
      {0, 0x80004005, "failed"},
  };
  for (const Row& row : rows) {
    const SysError error = error_from_errno(row.error);
    EXPECT_EQ(error.hresult, row.hresult) << "errno " << row.error;
    EXPECT_EQ(refusal_word(disk_refusal_of(error)), row.word) << "errno " << row.error;
  }
}

TEST(WinError, CodesWithoutErrnoAndOtherHresults) {
  // This is a different code from the one `EEXIST` gives, yet both must read as `exists`.
  EXPECT_EQ(disk_refusal_of(win32_error(win32::file_exists)), DiskRefusal::exists);
  EXPECT_EQ(disk_refusal_of(win32_error(win32::lock_violation)), DiskRefusal::busy);
  EXPECT_EQ(disk_refusal_of(win32_error(win32::directory)), DiskRefusal::failed);
  // An HRESULT outside the Win32 form, such as a placeholder filter's own, is `failed` even
  // when its low bits read like a mapped code.
  EXPECT_EQ(disk_refusal_of(SysError{0x8007017C, 0}), DiskRefusal::failed);
  // This value and the next end in 2, which under 0x8007 would read as `moved`; the upper half has
  // to be checked first.
  EXPECT_EQ(disk_refusal_of(SysError{0xC0000002, 0}), DiskRefusal::failed);
  EXPECT_EQ(disk_refusal_of(SysError{0x80040002, 0}), DiskRefusal::failed);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((SysError{0x80040002, 0}.win32_code()), -1);
}

// The text comes from the errno when there is one and otherwise from the code.
TEST(WinError, MessagesEndInTheCode) {
  EXPECT_EQ(error_from_errno(ENOENT).message(), "No such file or directory (0x80070002)");
  EXPECT_EQ(error_from_errno(EACCES).message(), "Permission denied (0x80070005)");
  EXPECT_EQ(win32_error(win32::invalid_name).message(), "The name is not valid (0x8007007B)");
  EXPECT_EQ(error_from_errno(0).message(), "Unspecified error (0x80004005)");
  // The placeholder layer's refusals say what they are, not "System error".
  EXPECT_EQ(win32_error(win32::not_a_cloud_file).message(),
            "The file is not a placeholder of the mirror (0x80070178)");
  EXPECT_EQ(win32_error(win32::cloud_file_already_connected).message(),
            "Another program is already connected to the folder as its provider (0x8007017A)");
}

// The casts tie each word to its enumerator's position, so inserting or reordering one fails here.
// A new enumerator also needs a word in the list and a higher loop bound. `changed` and `outside`
// are covered only here, as no errno in the table leads to them.
TEST(WinError, WordsInDeclarationOrder) {
  const char* words[] = {"invalid_name", "no_parent", "exists",  "moved", "changed",
                         "busy",         "not_empty", "outside", "failed"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(refusal_word(static_cast<DiskRefusal>(i)), words[i]);
  }
}

}  // namespace
}  // namespace tg::mirror::sys
