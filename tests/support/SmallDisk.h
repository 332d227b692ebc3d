// SmallDisk: a tiny tmpfs mounted on a folder for the life of the object (in the test
// process's own mount namespace, entered when the process starts), to show
// what Torvane does on a full disk. Mounting needs the right to mount (root in the
// test machine); where it is not granted, Mounted() is false and Reason() says why,
// so the test can skip with a clear message.
#pragma once

#include <cstddef>
#include <string>

namespace testkit {

class SmallDisk {
 public:
  SmallDisk(const std::string& Folder, std::size_t Bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return FMounted; }
  const std::string& Reason() const { return FReason; }

  // Writes a filler file until the disk refuses more; true when it is full.
  bool Fill();
  // Removes the filler again.
  void Free();

 private:
  std::string FFolder;
  bool FMounted = false;
  std::string FReason;
};

}  // namespace testkit
