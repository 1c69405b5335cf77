// Stands in for an updater module someone planted: loading it leaves a mark in the file that
// QUILLORY_PLANTED_MARK names, so a test sees whether it was ever loaded.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

__attribute__((constructor)) static void leave_mark() {
  const char* mark = std::getenv("QUILLORY_PLANTED_MARK");
  if (!mark) return;
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char text[] = "loaded\n";
  (void)!::write(fd, text, sizeof text - 1);
  ::close(fd);
}
