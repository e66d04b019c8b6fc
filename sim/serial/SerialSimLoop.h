#pragma once

#include "sim/serial/SimulatedReader.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace serialsim {

// Serves any number of simulated readers on one thread: one poll over every
// master, a wake-up descriptor, and the readers' deadlines (the pause that
// drops a partial command, a delayed reply) as the poll time-out.
// Readers may be added while it runs; they live until the loop is destroyed.
class SerialSimLoop {
  public:
    SerialSimLoop();
    ~SerialSimLoop();
    SerialSimLoop(const SerialSimLoop &) = delete;
    SerialSimLoop &operator=(const SerialSimLoop &) = delete;

    template <class Reader, class... Args> Reader &Add(Args &&...args) {
        auto reader = std::make_unique<Reader>(std::forward<Args>(args)...);
        Reader &ref = *reader;
        Adopt(std::move(reader));
        return ref;
    }

    // Makes the loop look at its readers again (after a script change that
    // moves a deadline, e.g. Vanish from the test thread).
    void Wake();

  private:
    void Adopt(std::unique_ptr<SimulatedReader> reader);
    void Run();

    std::mutex mu_;
    std::vector<std::unique_ptr<SimulatedReader>> readers_;
    bool stop_ = false;
    int wake_ = -1;
    std::thread thread_;
};

} // namespace serialsim
