#include "boxsim/boxsim.h"

#include <mutex>
#include <new>

namespace boxsim {

namespace {

// Every process-wide state of the simulator.
struct State {
  std::mutex mu;
  std::weak_ptr<Bus> active;
  DataSourceFactory factory;
};

// Never destroyed, as buses may outlive static destruction order; and kept in this library's own
// storage, not on the heap: when the bus library that loaded the simulator is unloaded, the state
// goes with it instead of being lost there.
State &state() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State *s = new (storage) State;
  return *s;
}

}  // namespace

std::shared_ptr<Bus> open_bus(std::string_view body, std::string *why) {
  BusConfig cfg;
  if (!parse_sim_description(body, &cfg, why)) return nullptr;
  auto bus = std::make_shared<Bus>(cfg);
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.factory)
    for (uint8_t t = 0; t < kTargets; ++t)
      if (cfg.boxes[t] && t != kAdapterId) bus->set_data_source(t, s.factory(t, *cfg.boxes[t]));
  s.active = bus;
  return bus;
}

void close_bus(const std::shared_ptr<Bus> &bus) {
  if (!bus) return;
  {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.active.lock() == bus) s.active.reset();
  }
  bus->shutdown();
}

std::shared_ptr<Bus> active_bus() {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.active.lock();
}

void set_data_source_factory(DataSourceFactory factory) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.factory = std::move(factory);
}

void reset_for_tests() {
  std::shared_ptr<Bus> bus;
  {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    bus = s.active.lock();
    s.active.reset();
    s.factory = nullptr;
  }
  if (bus) bus->shutdown();
}

}  // namespace boxsim
