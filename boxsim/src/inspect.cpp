// The inspection and set-up methods for tests. Targets outside 0..7 or without a box give empty
// answers and change nothing.
#include <algorithm>

#include "bus_impl.h"

namespace boxsim {

namespace {

// Caps read_memory at 4,194,304 words whatever the caller asks for.
constexpr size_t kMaxReadWords = 1u << 22;

// Reads a box's state under the lock; f gets null for an id without a box.
template <class F>
auto inspect(const Bus::Impl &i, uint8_t t, F f) {
  // f runs while mu is held, so it must not lock mu again; its result is built before the lock is
  // released.
  std::lock_guard<std::mutex> lk(i.mu);
  return f(i.box(t));
}

// Changes a box's state under the lock, then wakes the worker.
template <class F>
void modify(Bus::Impl &i, uint8_t t, F f) {
  std::lock_guard<std::mutex> lk(i.mu);
  // f is skipped for a target without a box, but poke still runs.
  if (Box *b = i.box(t)) f(*b);
  i.poke();
}

}  // namespace

std::vector<PacketLogEntry> Bus::packet_log() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Returns the log by value, so the caller holds a snapshot that later packets do not change.
  return impl_->log;
}

void Bus::clear_packet_log() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->log.clear();
}

std::vector<uint32_t> Bus::read_memory(uint8_t target, uint8_t page, uint32_t addr,
                                       size_t words) const {
  return inspect(*impl_, target, [&](const Box *b) {
    std::vector<uint32_t> out;
    if (!b) return out;
    words = std::min(words, kMaxReadWords);
    out.reserve(words);
    // addr + k wraps in 32-bit arithmetic near the top of the address range.
    for (size_t k = 0; k < words; ++k) out.push_back(b->read_word(page, addr + uint32_t(k)));
    return out;
  });
}

size_t Bus::memory_words_written(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) -> size_t { return b ? b->memory.size() : 0; });
}

bool Bus::has_box(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) { return b != nullptr; });
}

bool Bus::app_running(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) { return b && b->running; });
}

bool Bus::present(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) { return b && b->present; });
}

void Bus::set_present(uint8_t target, bool present) {
  Impl *i = impl_.get();
  modify(*i, target, [i, present](Box &b) {
    // vanish runs only on a present-to-absent change, and before present is cleared. Setting
    // present to true calls nothing.
    if (!present && b.present) i->vanish(b);
    b.present = present;
  });
}

Settings Bus::settings(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) { return b ? b->settings : Settings{}; });
}

BoxSetup Bus::setup(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) { return b ? b->setup : BoxSetup{}; });
}

BoxConfig Bus::box_config(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) { return b ? b->cfg : BoxConfig{}; });
}

bool Bus::status_request_pending(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) { return b && b->status_pending; });
}

size_t Bus::report_queue_size(uint8_t target) const {
  return inspect(*impl_, target, [](const Box *b) -> size_t { return b ? b->reports.size() : 0; });
}

size_t Bus::pending_receives(uint8_t target, uint8_t lun) const {
  return inspect(*impl_, target, [lun](const Box *b) -> size_t {
    // A LUN at or beyond kLuns reads as zero pending receives.
    return b && lun < kLuns ? b->luns[lun].receives.size() : 0;
  });
}

size_t Bus::pending_commands() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Counts both queues, so a command is counted whether it is in pending or still in incoming.
  return impl_->pending.size() + impl_->incoming.size();
}

void Bus::push_report(uint8_t target, const StatusBlock &block) {
  Impl *i = impl_.get();
  modify(*i, target, [i, &block](Box &b) { i->push_report_locked(b, block); });
}

void Bus::push_data(uint8_t target, uint8_t lun, std::vector<uint8_t> bytes) {
  // The LUN is checked before locking, so bytes for an out-of-range LUN are dropped and the worker
  // is not poked.
  if (lun >= kLuns) return;
  Impl *i = impl_.get();
  modify(*i, target, [i, lun, &bytes](Box &b) {
    i->queue_bytes(b, lun, std::move(bytes));
    // serve runs in the same locked step, right after the bytes are queued.
    i->serve(b, lun);
  });
}

void Bus::set_serve_order(uint8_t target, const ServeOrder &order) {
  modify(*impl_, target, [&order](Box &b) {
    b.order = order;
    // Resetting script_pos and reseeding rng makes a new order start from its first step.
    b.script_pos = 0;
    b.rng.seed(order.seed);
  });
}

void Bus::set_max_block(uint8_t target, uint32_t bytes) {
  modify(*impl_, target, [bytes](Box &b) { b.cfg.max_block = bytes; });
}

bool Bus::add_fault(const FaultRule &rule) {
  // Uses the same checks as description fault rules, with the reason discarded because `why` is
  // null.
  if (!fault_rule_valid(rule, nullptr)) return false;
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->faults.push_back(ArmedRule{rule});
  return true;
}

void Bus::clear_faults() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->faults.clear();
}

void Bus::set_data_source(uint8_t target, std::shared_ptr<DataSource> source) {
  modify(*impl_, target, [&source](Box &b) {
    // A null source is replaced by a default DataSource, so b.source is non-null after this call.
    b.source = source ? std::move(source) : std::make_shared<DataSource>();
  });
}

}  // namespace boxsim
