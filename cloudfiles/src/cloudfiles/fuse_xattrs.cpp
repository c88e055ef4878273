// The mounted filter's extended attributes: the backing file's own, the layer's record hidden,
// and the pin through which "always keep" and "free up space" reach a placeholder.

#include <linux/limits.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include "cloudfiles/fuse_connection.h"
#include "cloudfiles/placeholder.h"

namespace tg::cloudfiles::detail {
namespace {

std::string_view pin_text(Pin pin) {
  switch (pin) {
    case Pin::pinned:
      return "pinned";
    case Pin::unpinned:
      return "unpinned";
    case Pin::unspecified:
      break;
  }
  return "unspecified";
}

std::optional<Pin> pin_of(std::string_view text) {
  if (text == "pinned") return Pin::pinned;
  if (text == "unpinned") return Pin::unpinned;
  if (text == "unspecified") return Pin::unspecified;
  return std::nullopt;
}

}  // namespace

void MountedConnection::do_getxattr(fuse_req_t req, std::uint64_t node, const char* name,
                                    std::size_t size) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const std::string_view asked = name;
  std::string value;
  if (asked == kPinAttribute) {
    const std::optional<Record> record = record_for(e.fd.get(), e.st);
    if (!record) {
      fuse_reply_err(req, ENODATA);
      return;
    }
    value = pin_text(record->pin);
  } else if (asked.starts_with(kLayerPrefix) || S_ISLNK(e.st.st_mode)) {
    fuse_reply_err(req, ENODATA);
    return;
  } else {
    // One read: a size question answers the length, a read into the caller's size answers the
    // bytes or ERANGE, as the backing file's own call does.
    value.resize(std::min<std::size_t>(size, XATTR_SIZE_MAX));
    // An O_PATH descriptor refuses fgetxattr (and getxattrat with an empty path): its /proc name
    // is a path walk per call, so it is walked once, not once for the size and again for bytes.
    const ssize_t n = ::getxattr(proc_path(e.fd.get()).c_str(), name,
                                 size == 0 ? nullptr : value.data(), value.size());
    if (n < 0) {
      const int error = errno;
      // A placeholder refuses reading, its attributes with it, until its bytes are called
      // present. Its readers may have them while they are still flushed (a copy that carries
      // attributes asks right after reading): asked meanwhile, the answer waits for the flush.
      if (error == EACCES &&
          join_open_fetch(req, e.st.st_ino,
                          [this, req, node, asked = std::string(asked), size](int failed) {
                            if (failed != 0) {
                              fuse_reply_err(req, failed);
                            } else {
                              do_getxattr(req, node, asked.c_str(), size);
                            }
                          })) {
        return;
      }
      fuse_reply_err(req, error);
      return;
    }
    if (size == 0) {
      fuse_reply_xattr(req, static_cast<std::size_t>(n));
      return;
    }
    value.resize(static_cast<std::size_t>(n));
  }
  if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (size < value.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

void MountedConnection::do_listxattr(fuse_req_t req, std::uint64_t node, std::size_t size) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  std::string names;
  if (!S_ISLNK(e.st.st_mode)) {
    const std::string proc = proc_path(e.fd.get());
    std::string all;
    for (;;) {
      const ssize_t n = ::listxattr(proc.c_str(), nullptr, 0);
      if (n < 0) {
        fuse_reply_err(req, errno);
        return;
      }
      all.resize(static_cast<std::size_t>(n));
      const ssize_t m = ::listxattr(proc.c_str(), all.data(), all.size());
      if (m < 0 && errno == ERANGE) continue;
      if (m < 0) {
        fuse_reply_err(req, errno);
        return;
      }
      all.resize(static_cast<std::size_t>(m));
      break;
    }
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\0', at);
      const std::string_view one(all.data() + at,
                                 (end == std::string::npos ? all.size() : end) - at);
      if (!one.starts_with(kLayerPrefix)) {
        names.append(one);
        names.push_back('\0');
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    // The pin is not listed: it is the placeholder's state, read and set by its name, and a
    // copy that carries every listed attribute (cp --preserve=xattr) would fail on it.
  }
  if (size == 0) {
    fuse_reply_xattr(req, names.size());
  } else if (size < names.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, names.data(), names.size());
  }
}

void MountedConnection::do_setxattr(fuse_req_t req, std::uint64_t node, const char* name,
                                    std::string value, int flags) {
  const std::string_view asked = name;
  if (asked.starts_with(kLayerPrefix)) {
    // The layer's record is its own: a copy made with its attributes must not become one.
    fuse_reply_err(req, EPERM);
    return;
  }
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  if (asked != kPinAttribute) {
    if (S_ISLNK(e.st.st_mode)) {
      fuse_reply_err(req, EPERM);
      return;
    }
    const int result =
        ::setxattr(proc_path(e.fd.get()).c_str(), name, value.data(), value.size(), flags);
    fuse_reply_err(req, result == 0 ? 0 : errno);
    return;
  }
  std::optional<Record> record = record_for(e.fd.get(), e.st);
  while (!value.empty() && (value.back() == '\0' || value.back() == '\n')) value.pop_back();
  const std::optional<Pin> pin = pin_of(value);
  if (!record || !pin) {
    fuse_reply_err(req, !record ? ENOTSUP : EINVAL);
    return;
  }
  if (record->pin != *pin) {
    record->pin = *pin;
    if (CfResult<void> w = write_fields(e.fd.get(), *record, f_pin); !w) {
      fuse_reply_err(req, w.error().os_errno ? w.error().os_errno : EIO);
      return;
    }
  }
  const bool has_bytes = !record->all_present ? present(*record, 0, record->size) : true;
  if (*pin == Pin::pinned && S_ISREG(e.st.st_mode) && !has_bytes) {
    // "Always keep": the bytes come now, and the answer waits for them.
    wait_for_fetch(req, node, e, *record, [req](int error) { fuse_reply_err(req, error); });
    return;
  }
  if (*pin != Pin::unpinned || S_ISDIR(e.st.st_mode) || !has_bytes || record->size == 0) {
    fuse_reply_err(req, 0);
    return;
  }
  // "Free up space": the provider decides; the bytes go only when it agrees.
  CfResult<Stamp> stamp = stamp_of(e.fd.get());
  const auto below = path_of(node);
  if (!stamp || !below) {
    fuse_reply_err(req, !stamp ? EIO : ESTALE);
    return;
  }
  Op op;
  op.kind = OpKind::dehydrate;
  op.req = req;
  op.parent = node;
  op.ino = e.st.st_ino;
  op.seen = *stamp;
  op.info = info_for(req, *below, e, record);
  ask(std::move(op), callbacks_.notify_dehydrate);
}

void MountedConnection::do_removexattr(fuse_req_t req, std::uint64_t node, const char* name) {
  const std::string_view asked = name;
  if (asked == kPinAttribute) {
    do_setxattr(req, node, name, "unspecified", 0);
    return;
  }
  if (asked.starts_with(kLayerPrefix)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const int result = ::removexattr(proc_path(e.fd.get()).c_str(), name);
  fuse_reply_err(req, result == 0 ? 0 : errno);
}

}  // namespace tg::cloudfiles::detail
