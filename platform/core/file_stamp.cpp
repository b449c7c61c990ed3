/*
 * Builds file stamps from stat results and decides whether a stamp can be relied on. The coarse
 * realtime clock is read before the stat call. A change time strictly earlier than that reading
 * means any later write must move the stamp, so callers cache by stamp only when it is settled.
 */
#include "platform/core/file_stamp.h"

namespace Platform {
namespace {

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

FileStamp FileStamp::Of(const struct stat& status) {
  return {true, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  if (present != other.present) return false;
  return !present || (device == other.device && inode == other.inode && size == other.size &&
                      Same(modified, other.modified) && Same(changed, other.changed));
}

timespec FileTimeClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool Settled(const FileStamp& stamp, const timespec& clockBefore) {
  // Before is strict: a change time equal to the earlier clock reading may still lie in the
  // current coarse step. A missing file counts as settled.
  return !stamp.present || Before(stamp.changed, clockBefore);
}

FileStamp ReadFileStamp(const std::filesystem::path& host, bool& settled) {
  const timespec before = FileTimeClock();
  struct stat status {};
  // A failed stat gives the default stamp with present false, and operator== treats all such
  // stamps as equal.
  const FileStamp stamp = ::stat(host.c_str(), &status) == 0 ? FileStamp::Of(status) : FileStamp{};
  settled = Settled(stamp, before);
  return stamp;
}

}  // namespace Platform
