#pragma once
// The host microphone as the game thread sees it: a running capture stream that fills an
// `AudioQueue` at the device's rate. The game thread opens one the first time the game samples
// while the player allows it, and drops it (which stops the stream) when the player forbids it
// or the thread ends.

#include <functional>
#include <memory>

#include "natives/mic.hpp"
#include "platform/error.hpp"

namespace km::app {

class MicrophoneStream {
  public:
    virtual ~MicrophoneStream() = default;  // stops the stream

    virtual u32 rate() const = 0;                            // samples a second
    virtual std::shared_ptr<AudioQueue> buffer() const = 0;  // what the callback fills
};

// Opens the default input device and starts its stream; the error text on failure.
using OpenMicrophone = std::function<Result<std::unique_ptr<MicrophoneStream>>()>;

}  // namespace km::app
