// What a box sends: blocks queued per LUN pour into the receives posted there, in the box's serve
// order; memory read requests and unasked LUN 0 receives are answered here too.
#include <algorithm>
#include <cstring>

#include "bus_impl.h"
#include "platform/clock.h"

namespace boxsim {

namespace {

constexpr size_t kMaxQueuedBytes = 64u << 20;  // per LUN, what the box may hold unsent

// Which of the receives posted on a LUN the box fills next.
size_t pick_receive(Box &b, const LunQueue &q) {
  const size_t n = q.receives.size();
  switch (b.order.kind) {
    case ServeKind::fifo:
      return 0;
    case ServeKind::lifo:
      return n - 1;
    case ServeKind::script: {
      if (b.order.script.empty()) return 0;
      const size_t s = b.order.script[b.script_pos++ % b.order.script.size()];
      return std::min(s, n - 1);
    }
    case ServeKind::random:
      return size_t(b.rng() % n);
  }
  return 0;
}

uint64_t choose_current(Box &b, LunQueue &q) {
  if (q.current == 0 && !q.receives.empty()) q.current = q.receives[pick_receive(b, q)];
  return q.current;
}

}  // namespace

void Bus::Impl::queue_bytes(Box &b, uint8_t lun, std::vector<uint8_t> bytes, int request) {
  LunQueue &q = b.luns[lun];
  if (bytes.empty() || q.out_bytes + bytes.size() > kMaxQueuedBytes) return;
  q.out_bytes += bytes.size();
  q.out.push_back({std::move(bytes), request});
}

// Pours what the box has to send on a LUN into the posted receives, in the box's order.
void Bus::Impl::serve(Box &b, uint8_t lun) {
  LunQueue &q = b.luns[lun];
  for (;;) {
    if (q.out.empty() && lun == kLunCommand && !b.memory_reads.empty() && !q.receives.empty()) {
      // A memory read answers with as many bytes as the receive asks for.
      const Pending *r = pending.at(choose_current(b, q)).get();
      const uint32_t addr = b.memory_reads.front();
      b.memory_reads.pop_front();
      std::vector<uint8_t> bytes(r->capacity - r->filled);
      for (size_t i = 0; i < bytes.size(); i += 4) {
        uint8_t w[4];
        put_le32(w, b.read_word(0, addr + uint32_t(i / 4)));
        std::memcpy(&bytes[i], w, std::min<size_t>(4, bytes.size() - i));
      }
      queue_bytes(b, kLunCommand, std::move(bytes));
    }
    if (q.out.empty() || q.receives.empty()) return;
    const uint64_t id = choose_current(b, q);
    Pending *r = pending.at(id).get();
    std::vector<uint8_t> &chunk = q.out.front().bytes;
    const size_t n = std::min(chunk.size() - q.out_offset, size_t(r->capacity - r->filled));
    if (n) std::memcpy(r->cmd.data + r->filled, chunk.data() + q.out_offset, n);
    r->filled += uint32_t(n);
    q.out_offset += n;
    q.out_bytes -= n;
    if (q.out_offset == chunk.size()) {
      q.out.pop_front();
      q.out_offset = 0;
    }
    if (r->filled == r->capacity)
      finish_id(id, r->capacity < r->cmd.length ? short_outcome(r->filled) : good(r->filled));
  }
}

// A receive with room for data waits among the posted ones of its LUN.
void Bus::Impl::post_receive(Box &b, std::unique_ptr<Pending> p) {
  const uint8_t lun = p->cmd.lun;
  const uint32_t cap = p->capacity;
  const uint64_t id = p->id;
  park(std::move(p));
  LunQueue &q = b.luns[lun];
  q.receives.push_back(id);
  if (lun == kLunCommand && b.memory_reads.empty() && q.out.empty()) {
    // Nothing asked for: the box answers its link block (test_mode.h).
    q.current = id;
    queue_bytes(b, kLunCommand, idle_answer(b, cap));
  }
  if (lun != kLunCommand && lun != kLunStatus) {
    Port port(this, &b);
    b.source->on_receive_posted(port, lun, cap);
  }
  serve(b, lun);
}

void Bus::Impl::schedule(uint64_t delay_ms, std::function<void()> fn) {
  timed.push_back({qp::now_ms() + delay_ms, next_seq++, std::move(fn)});
}

// ---- the data source's port ------------------------------------------------------------------

void Port::send(uint8_t lun, const uint8_t *bytes, size_t n) {
  send_for(-1, lun, bytes, n);
}

void Port::send_for(int request, uint8_t lun, const uint8_t *bytes, size_t n) {
  if (lun >= kLuns || bytes == nullptr || n == 0) return;
  bus_->queue_bytes(*b_, lun, std::vector<uint8_t>(bytes, bytes + n), request);
  bus_->serve(*b_, lun);
}

void Port::send_owned(int request, uint8_t lun, std::vector<uint8_t> bytes) {
  if (lun >= kLuns || bytes.empty()) return;
  bus_->queue_bytes(*b_, lun, std::move(bytes), request);
  bus_->serve(*b_, lun);
}

void Port::discard(int request) {
  if (request < 0) return;
  for (LunQueue &q : b_->luns) {
    for (size_t i = 0; i < q.out.size();) {
      if (q.out[i].request != request) {
        ++i;
        continue;
      }
      // Of a chunk being sent only the rest is left to drop.
      const size_t sent = i == 0 ? q.out_offset : 0;
      q.out_bytes -= q.out[i].bytes.size() - sent;
      if (i == 0) q.out_offset = 0;
      q.out.erase(q.out.begin() + std::ptrdiff_t(i));
    }
  }
}

uint64_t Port::posted_bytes(uint8_t lun) const {
  if (lun >= kLuns) return 0;
  uint64_t sum = 0;
  for (uint64_t id : b_->luns[lun].receives) {
    const Pending *r = bus_->pending.at(id).get();
    sum += r->capacity - r->filled;
  }
  return sum;
}

void Port::schedule(uint32_t delay_ms, std::function<void(DataPort &)> fn) {
  Bus::Impl *i = bus_;
  const uint8_t t = b_->id;
  bus_->schedule(delay_ms, [i, t, fn = std::move(fn)] {
    if (Box *x = i->box(t)) {
      Port p(i, x);
      fn(p);
    }
  });
}

}  // namespace boxsim
