#pragma once
// Folders watched through the kernel (inotify): the names of the files
// created, written or moved into a watched folder, its new subfolders, and
// the end of a watched folder itself, read from one descriptor that is
// readable while events wait. Nothing is read again on a timer: a watch
// costs nothing while its folder does not change.
//
// Thread rule: one DirWatch belongs to one thread at a time; the descriptor
// may be polled from it.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace tavrin::platform {

class DirWatch {
 public:
  // A watch set with nothing watched yet. Errors: "inotify_init1: <cause>".
  static base::Result<DirWatch> open();

  // Readable (poll) while events wait.
  int fd() const { return fd_.get(); }

  // Watches `dir` (links followed) and answers its watch number; a folder
  // watched already answers the number it has. Errors name the folder; a
  // folder that does not exist gives the not-found cause ("No such file or
  // directory"), a full watch table "No space left on device".
  base::Result<int> add(const std::string& dir);
  // Ends a watch; a number no longer watched is passed over.
  void remove(int watch);

  struct Event {
    int watch = -1;     // -1 for an overflow
    std::string name;   // the entry's name in the folder; "" for the folder itself
    bool dir = false;   // the entry is a folder
    bool created = false;  // made or moved in under that name
    bool written = false;  // its content changed (written, or closed after writing)
    bool removed = false;  // gone from the folder (deleted or moved away)
    bool ended = false;    // the watched folder itself is gone; its watch has ended
    bool overflow = false;  // the kernel dropped events: what is watched may have changed
  };
  // The events waiting now, oldest first; empty when none (never blocks).
  base::Result<std::vector<Event>> read();

 private:
  explicit DirWatch(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace tavrin::platform
