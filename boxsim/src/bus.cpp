// The bus's own thread and the public command API: submit, abort, device reset, shut-down.
#include <algorithm>
#include <chrono>
#include <limits>

#include "boxsim/measure.h"
#include "boxsim/pattern.h"
#include "bus_impl.h"
#include "platform/clock.h"

namespace boxsim {

// ---- completion ------------------------------------------------------------------------------

void Bus::Impl::poke() {
  {
    std::lock_guard<std::mutex> w(wake_mu);
    ++wake_gen;
  }
  wake_cv.notify_all();
}

void Bus::Impl::on_clock(void *user) {
  static_cast<Impl *>(user)->poke();
}

void Bus::Impl::deliver(std::unique_ptr<Pending> p, const Outcome &o) {
  if (p->cmd.done) ready.emplace_back(std::move(p->cmd.done), o);
}

// Takes a command that was taken in out of every list of its box.
std::unique_ptr<Pending> Bus::Impl::detach(uint64_t id) {
  auto it = pending.find(id);
  if (it == pending.end()) return nullptr;
  std::unique_ptr<Pending> p = std::move(it->second);
  pending.erase(it);
  if (Box *b = box(p->cmd.target)) {
    LunQueue &q = b->luns[p->cmd.lun];
    q.receives.erase(std::remove(q.receives.begin(), q.receives.end(), id), q.receives.end());
    if (q.current == id) q.current = 0;
  }
  return p;
}

// Keeps a command that has not ended among the pending ones.
void Bus::Impl::park(std::unique_ptr<Pending> p) {
  const uint64_t id = p->id;
  pending[id] = std::move(p);
}

// The command has ended: publish now, or when its delay has run out.
void Bus::Impl::finish(std::unique_ptr<Pending> p, const Outcome &o) {
  if (p->not_before > qp::now_ms()) {
    p->delayed = true;
    p->delayed_outcome = o;
    park(std::move(p));
    return;
  }
  deliver(std::move(p), o);
}

void Bus::Impl::finish_id(uint64_t id, const Outcome &o) {
  if (auto p = detach(id)) finish(std::move(p), o);
}

// Ends every command pending on a target, oldest first.
void Bus::Impl::end_commands_of(uint8_t target, const Outcome &o) {
  std::vector<uint64_t> ids;
  for (auto &[id, p] : pending)
    if (p->cmd.target == target) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) deliver(detach(id), o);
}

// The box is gone from the bus: what it had pending ends as if it had never been selected.
void Bus::Impl::vanish(Box &b) {
  b.present = false;
  end_commands_of(b.id, host_error(HASTAT_SEL_TO));
}

void Bus::Impl::reset_target(ResetOrder order) {
  FaultSubject s;
  s.target = order.target;
  s.reset = true;
  const FaultEffects e = apply_faults(s);
  Box *b = box(order.target);
  Outcome o;
  if (!b || !b->present) {
    end_commands_of(order.target, status_only(SS_ABORTED));
    o = host_error(HASTAT_SEL_TO);
  } else if (e.ignore_reset) {
    o = status_only(SS_ERR);
  } else {
    end_commands_of(order.target, status_only(SS_ABORTED));
    for (LunQueue &q : b->luns) q = LunQueue{};
    b->memory_reads.clear();
    b->status_pending = false;
  }
  if (order.done) ready.emplace_back(std::move(order.done), o);
}

void Bus::Impl::abort_everything() {
  for (auto &p : incoming) deliver(std::move(p), status_only(SS_ABORTED));
  incoming.clear();
  std::vector<uint64_t> ids;
  for (auto &[id, p] : pending) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) deliver(detach(id), status_only(SS_ABORTED));
  for (ResetOrder &r : resets)
    if (r.done) ready.emplace_back(std::move(r.done), status_only(SS_ABORTED));
  resets.clear();
  timed.clear();
}

// ---- the worker ------------------------------------------------------------------------------

bool Bus::Impl::due_work(uint64_t now) const {
  for (const auto &a : timed)
    if (a.when <= now) return true;
  for (const auto &[id, p] : pending)
    if (p->delayed && p->not_before <= now) return true;
  return false;
}

bool Bus::Impl::idle_locked() const {
  return incoming.empty() && resets.empty() && ready.empty() && !delivering &&
         !due_work(qp::now_ms());
}

// Does one piece of work, in this order: a submitted command, a device reset, a due timed action,
// a due delayed completion, the completions ready for delivery. False when there was none.
bool Bus::Impl::step(std::unique_lock<std::mutex> &lk) {
  if (!incoming.empty()) {
    std::unique_ptr<Pending> p = std::move(incoming.front());
    incoming.pop_front();
    process(std::move(p));
    return true;
  }
  if (!resets.empty()) {
    ResetOrder r = std::move(resets.front());
    resets.pop_front();
    reset_target(std::move(r));
    return true;
  }
  const uint64_t now = qp::now_ms();
  auto it = std::min_element(timed.begin(), timed.end(), [](const auto &a, const auto &b) {
    return a.when != b.when ? a.when < b.when : a.seq < b.seq;
  });
  if (it != timed.end() && it->when <= now) {
    std::function<void()> fn = std::move(it->fn);
    timed.erase(it);
    fn();
    return true;
  }
  uint64_t due_id = 0;
  for (const auto &[id, p] : pending)
    if (p->delayed && p->not_before <= now && (due_id == 0 || id < due_id)) due_id = id;
  if (due_id) {
    std::unique_ptr<Pending> p = detach(due_id);
    const Outcome o = p->delayed_outcome;
    deliver(std::move(p), o);
    return true;
  }
  if (ready.empty()) return false;
  auto batch = std::move(ready);
  ready.clear();
  delivering = true;
  lk.unlock();
  for (auto &[fn, o] : batch) fn(o);
  batch.clear();
  lk.lock();
  delivering = false;
  return true;
}

// Sleeps until something is submitted or changed, the next timed action is due, or the manual
// clock moves.
void Bus::Impl::sleep_until_poked(std::unique_lock<std::mutex> &lk) {
  const uint64_t now = qp::now_ms();
  uint64_t next = std::numeric_limits<uint64_t>::max();
  for (const auto &a : timed) next = std::min(next, a.when);
  for (const auto &[id, p] : pending)
    if (p->delayed) next = std::min(next, p->not_before);
  uint64_t wait_ms = 100;  // a bound, so a missed wake-up costs at most this
  if (!qp::manual_clock_active() && next != std::numeric_limits<uint64_t>::max())
    wait_ms = std::min<uint64_t>(wait_ms, next > now ? next - now : 0);
  // Read under mu: a producer changes the queues under mu and bumps wake_gen after, so any
  // change made once the queues were looked at moves wake_gen past `seen`.
  uint64_t seen;
  {
    std::lock_guard<std::mutex> w(wake_mu);
    seen = wake_gen;
  }
  lk.unlock();
  {
    std::unique_lock<std::mutex> w(wake_mu);
    wake_cv.wait_for(w, std::chrono::milliseconds(wait_ms), [&] { return wake_gen != seen; });
  }
  lk.lock();
}

void Bus::Impl::run() {
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    if (step(lk)) continue;
    if (stopping) break;
    idle_cv.notify_all();
    sleep_until_poked(lk);
  }
  stopped = true;
  idle_cv.notify_all();
  const bool free_self = self_owned;
  lk.unlock();
  if (free_self) {
    qp::clock_unlisten(clock_token);
    delete this;
  }
}

void Bus::Impl::shutdown() {
  bool on_worker, join_here = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    on_worker = std::this_thread::get_id() == worker_id;
    if (!stopping) {
      stopping = true;
      abort_everything();
    }
    if (!on_worker && !join_claimed) join_claimed = join_here = true;
    poke();
  }
  // From the worker (a completion routine): it ends by itself once the routine returns.
  if (on_worker) return;
  std::unique_lock<std::mutex> lk(mu);
  if (!join_here) {
    idle_cv.wait(lk, [this] { return joined; });
    return;
  }
  lk.unlock();
  worker.join();
  qp::clock_unlisten(clock_token);
  lk.lock();
  joined = true;
  idle_cv.notify_all();
}

// ---- the public command API ------------------------------------------------------------------

Bus::Bus(const BusConfig &config) : impl_(std::make_unique<Impl>()) {
  Impl &i = *impl_;
  i.align_mask = config.align_mask;
  i.max_transfer = config.max_transfer;
  for (const FaultRule &r : config.faults) i.faults.push_back(ArmedRule{r});
  const std::shared_ptr<MeasureGroup> group = make_measure_group();
  for (uint8_t t = 0; t < kTargets; ++t) {
    if (!config.boxes[t] || t == kAdapterId) continue;
    auto b = std::make_unique<Box>();
    b->id = t;
    b->cfg = *config.boxes[t];
    b->running = b->cfg.app_running;
    b->image_loaded = b->running;
    b->order = b->cfg.order.value_or(config.order);
    b->rng.seed(b->order.seed);
    if (b->cfg.data.value_or(config.data) == DataKind::pattern) {
      PatternOptions answers;
      answers.answer_ms = b->cfg.answer_ms;
      b->source = make_pattern_source(answers);
    } else {
      b->source = make_measure_source(b->cfg, t, group);
    }
    i.boxes[t] = std::move(b);
  }
  i.clock_token = qp::clock_listen(&Impl::on_clock, impl_.get());
  std::lock_guard<std::mutex> lk(i.mu);
  i.worker = std::thread([p = impl_.get()] { p->run(); });
  i.worker_id = i.worker.get_id();
}

Bus::~Bus() {
  impl_->shutdown();
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->joined) return;
  // Destroyed from one of its own completion routines: the worker frees the state at its end.
  impl_->join_claimed = impl_->self_owned = true;
  impl_->worker.detach();
  impl_.release();
}

uint16_t Bus::align_mask() const {
  return impl_->align_mask;
}
uint32_t Bus::max_transfer() const {
  return impl_->max_transfer;
}

bool Bus::submit(Command c) {
  Impl &i = *impl_;
  std::lock_guard<std::mutex> lk(i.mu);
  if (i.stopping) return false;
  auto p = std::make_unique<Pending>();
  p->id = i.next_id++;
  p->submitted = qp::now_ms();
  p->cmd = std::move(c);
  p->cmd.lun &= kLuns - 1;
  i.incoming.push_back(std::move(p));
  // Woken under the lock: the command may end, and a completion routine may drop the last
  // reference to the bus, only once this call is done with it.
  i.poke();
  return true;
}

bool Bus::abort(const void *key) {
  Impl &i = *impl_;
  std::lock_guard<std::mutex> lk(i.mu);
  if (key == nullptr || i.stopping) return false;
  auto it = std::find_if(i.incoming.begin(), i.incoming.end(),
                         [key](const auto &p) { return p->cmd.key == key; });
  if (it != i.incoming.end()) {
    i.deliver(std::move(*it), status_only(SS_ABORTED));
    i.incoming.erase(it);
    i.poke();
    return true;
  }
  auto pit = std::find_if(i.pending.begin(), i.pending.end(),
                          [key](const auto &e) { return e.second->cmd.key == key; });
  if (pit == i.pending.end()) return false;
  if (!pit->second->ignore_abort) i.deliver(i.detach(pit->first), status_only(SS_ABORTED));
  i.poke();
  return true;
}

bool Bus::reset_device(uint8_t target, std::function<void(const Outcome &)> done) {
  Impl &i = *impl_;
  std::lock_guard<std::mutex> lk(i.mu);
  if (i.stopping) return false;
  i.resets.push_back(ResetOrder{target, std::move(done)});
  i.poke();
  return true;
}

void Bus::shutdown() {
  impl_->shutdown();
}

void Bus::wait_idle() {
  Impl &i = *impl_;
  std::unique_lock<std::mutex> lk(i.mu);
  while (!i.stopped && !i.idle_locked()) {
    lk.unlock();
    i.poke();
    lk.lock();
    i.idle_cv.wait_for(lk, std::chrono::milliseconds(20));
  }
}

}  // namespace boxsim
