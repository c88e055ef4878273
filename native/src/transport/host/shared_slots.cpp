/*
 * Creates one memfd for each slot capacity, fixes its size, maps it and keeps both handles in the
 * object. Each descriptor and mapping is stored as soon as it exists, so an early error return
 * lets the destructor release what was made so far.
 */
#include "transport/host/shared_slots.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace tg::transport::host {

Result<std::unique_ptr<SharedSlots>> SharedSlots::make() {
  std::unique_ptr<SharedSlots> slots(new SharedSlots());
  for (std::size_t i = 0; i < kSlotCaps.size(); ++i) {
    const int fd = ::memfd_create("tg-road-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return Error{"the road's shared buffers: " + sys_error_text(errno)};
    slots->fds_[i] = fd;
    const auto size = static_cast<off_t>(kSlotCaps[i]);
    // The size has to be set first: once the grow seal is on, ftruncate could no longer enlarge
    // the empty file.
    if (::ftruncate(fd, size) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      return Error{"the road's shared buffers: " + sys_error_text(errno)};
    }
    void* memory = ::mmap(nullptr, kSlotCaps[i], PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) return Error{"the road's shared buffers: " + sys_error_text(errno)};
    slots->memory_[i] = static_cast<std::uint8_t*>(memory);
  }
  return slots;
}

SharedSlots::~SharedSlots() {
  for (std::size_t i = 0; i < kSlotCaps.size(); ++i) {
    // Slots that a failed make never reached still hold null and -1.
    if (memory_[i]) ::munmap(memory_[i], kSlotCaps[i]);
    if (fds_[i] >= 0) ::close(fds_[i]);
  }
}

}  // namespace tg::transport::host
