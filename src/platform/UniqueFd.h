// TUniqueFd: owns one file descriptor and closes it when it goes out of scope.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

class TUniqueFd {
 public:
  TUniqueFd() noexcept = default;
  explicit TUniqueFd(int Fd) noexcept : FFd(Fd) {}
  ~TUniqueFd() { Reset(); }
  // The source is left at -1 so that its destructor closes nothing and the descriptor is closed
  // exactly once.
  TUniqueFd(TUniqueFd&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& Other) noexcept {
    if (this != &Other) {
      // The self-move check keeps Reset from closing the very descriptor about to be taken.
      Reset();
      FFd = std::exchange(Other.FFd, -1);
    }
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const noexcept { return FFd; }
  bool Valid() const noexcept { return FFd >= 0; }
  explicit operator bool() const noexcept { return FFd >= 0; }
  // Gives up ownership without closing; the caller must close the returned descriptor.
  int Release() noexcept { return std::exchange(FFd, -1); }
  void Reset(int Fd = -1) noexcept {
    if (FFd >= 0) ::close(FFd);
    FFd = Fd;
  }

 private:
  int FFd = -1;
};

}  // namespace platform
