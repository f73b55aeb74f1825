#include "work/pool.h"

#include <emmintrin.h>
#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace quillfen {

namespace {

constexpr size_t kThreadStackBytes = 256 * 1024;

inline void cpuRelax() {
  _mm_pause();
}

// The queue is an intrusive list with a permanent stub node. Producers never lock: a producer
// swaps its item in as the tail (one atomic exchange) and then links the old tail to it. Workers
// take items from the head under popLock, which serializes them with each other but not with
// producers, so that the event loop pushing a burst never waits for a worker, nor shares a line
// that idle workers write.
//
// Between a producer's swap and its link the list is cut: the items behind the cut are queued but
// not yet reachable from the head. A worker that reaches a cut stops there (the next item is the
// one being linked, and items start in queue order) and tries again later; a cut lasts two
// instructions, unless the producer is descheduled between them. Whoever must know that nothing is
// queued (an idle worker's last look, retirement, teardown) therefore compares the tail with the
// stub rather than walking the list.
//
// An item leaves the list only once it has a successor, so that no producer can still be about
// to write into a node that has been run (and freed by its own run()). The last item gets one: the
// worker appends the stub behind it, and the stub, once it is the head again, is stepped over.
// Each item is taken by the one worker that moves the head past it under popLock (or unlinked by
// withdraw under the same lock), so it runs at most once; and it stays reachable from the head
// until then, so it is never lost.
//
// Memory order: the swap is sequentially consistent, as are the loads of the tail and of the
// worker counts that pair with it (see submit(), passWakeOn() and the worker body). A link is
// stored with release and read with acquire, so that a worker sees what the producer wrote into an
// item before queueing it. `queueHead` is only changed under popLock; its relaxed loads outside
// the lock are hints.

// Appends `node`; returns the node that was the tail before it.
QueueNode* push(WorkPool* pool, QueueNode* node) {
  node->queueNext.store(nullptr, std::memory_order_relaxed);
  QueueNode* previous = pool->queueTail.exchange(node, std::memory_order_seq_cst);
  previous->queueNext.store(node, std::memory_order_release);
  return previous;
}

// The consumers' spin lock. Its sections hold it for a few loads and stores; the long one
// (withdraw walks the list) is rare. A waiter spins rather than sleeping: a futex wait and wake
// each take far longer than the section it would wait for, and only workers and withdraw take the
// lock, never the event loop's path of every call. The exchange's acquire and the release of
// unlockHead() order each holder's relaxed accesses to `queueHead` after the previous holder's.
void lockHead(WorkPool* pool) {
  while (pool->popLock.exchange(1, std::memory_order_acquire) == 1) {
    while (pool->popLock.load(std::memory_order_relaxed) == 1)
      cpuRelax();
  }
}

void unlockHead(WorkPool* pool) {
  pool->popLock.store(0, std::memory_order_release);
}

// A hint without the lock: false when nothing was queued a moment ago.
bool mayHaveWork(const WorkPool* pool) {
  const QueueNode* stub = &pool->queueStub;
  return pool->queueHead.load(std::memory_order_relaxed) != stub ||
         pool->queueTail.load(std::memory_order_seq_cst) != stub;
}

// Under popLock: the oldest item, once the stub is stepped over; null when none is reachable.
QueueNode* firstItem(WorkPool* pool) {
  QueueNode* head = pool->queueHead.load(std::memory_order_relaxed);
  if (head != &pool->queueStub)
    return head;
  QueueNode* next = head->queueNext.load(std::memory_order_acquire);
  if (next != nullptr)
    pool->queueHead.store(next, std::memory_order_relaxed);
  return next;
}

// Under popLock: takes the oldest item out of the list; null when none can be taken now (nothing
// is queued, or a producer has yet to link the next item). `more` tells whether another node
// followed it, that is, whether more work was certainly queued.
PoolItem* popLocked(WorkPool* pool, bool* more) {
  QueueNode* item = firstItem(pool);
  if (item == nullptr)
    return nullptr;
  QueueNode* next = item->queueNext.load(std::memory_order_acquire);
  if (next == nullptr) {
    if (pool->queueTail.load(std::memory_order_seq_cst) != item)
      return nullptr;  // cut: a producer has swapped in behind the item
    push(pool, &pool->queueStub);
    next = item->queueNext.load(std::memory_order_acquire);
    if (next == nullptr)
      return nullptr;  // cut: a producer swapped in just before the stub
  }
  pool->queueHead.store(next, std::memory_order_relaxed);
  *more = next != &pool->queueStub;
  return static_cast<PoolItem*>(item);
}

PoolItem* pop(WorkPool* pool, bool* more) {
  if (!mayHaveWork(pool))
    return nullptr;
  lockHead(pool);
  PoolItem* item = popLocked(pool, more);
  unlockHead(pool);
  return item;
}

// True when nothing is queued, items behind a cut included: with popLock held, the head and the
// tail are both the stub only then (a queued item is the tail, or it is reachable from a head that
// is not the stub). The load of the tail is the one that pairs with a producer's swap.
bool queueIsEmpty(WorkPool* pool) {
  lockHead(pool);
  const QueueNode* stub = &pool->queueStub;
  const bool empty = pool->queueTail.load(std::memory_order_seq_cst) == stub &&
                     pool->queueHead.load(std::memory_order_relaxed) == stub;
  unlockHead(pool);
  return empty;
}

// Under popLock: the node after `node`, waiting out a cut; null when `node` is the tail. It spins
// for the cut because the producer is between its swap and its link, two instructions apart,
// with nothing to wait for; only a producer descheduled between them stretches the spin, to the
// rest of its time slice. Withdraw must see past the cut to find its item, so it cannot stop there
// as a worker's pop does.
QueueNode* linkAfter(WorkPool* pool, QueueNode* node) {
  for (;;) {
    QueueNode* next = node->queueNext.load(std::memory_order_acquire);
    if (next != nullptr || pool->queueTail.load(std::memory_order_seq_cst) == node)
      return next;
    cpuRelax();
  }
}

// Under popLock: unlinks `item` if it is queued; true when it did.
bool unlink(WorkPool* pool, QueueNode* item) {
  QueueNode* stub = &pool->queueStub;
  // The node before `at`, null while `at` is the head. The stub can be anywhere in the list (a
  // worker appended it behind the last item while a producer swapped in), so it may be either.
  QueueNode* previous = nullptr;
  QueueNode* at = pool->queueHead.load(std::memory_order_relaxed);
  QueueNode* next = linkAfter(pool, at);
  while (at != item) {
    if (next == nullptr)
      return false;
    previous = at;
    at = next;
    next = linkAfter(pool, at);
  }
  if (next == nullptr) {
    // The item is the tail. The node before it (the stub when it is the head) becomes the tail,
    // with its link cleared first: a producer that swaps in after the compare-and-swap links
    // behind that node. A producer that swapped in before it makes it fail, and links behind the
    // item, which is then unlinked as any other.
    QueueNode* before = previous != nullptr ? previous : stub;
    before->queueNext.store(nullptr, std::memory_order_relaxed);
    QueueNode* expected = item;
    if (pool->queueTail.compare_exchange_strong(expected, before, std::memory_order_seq_cst)) {
      if (previous == nullptr)
        pool->queueHead.store(stub, std::memory_order_relaxed);
      return true;
    }
    before->queueNext.store(item, std::memory_order_relaxed);
    next = linkAfter(pool, item);
  }
  if (previous == nullptr) {
    pool->queueHead.store(next, std::memory_order_relaxed);
  } else {
    previous->queueNext.store(next, std::memory_order_release);
  }
  return true;
}

// Runs queued items until nothing is queued, also behind a cut: a stopping worker spins for a
// producer halfway through its push (see linkAfter), since nobody wakes a worker once the pool
// stops, and the items behind the cut must still run before stopPool() returns.
void drain(WorkPool* pool) {
  for (;;) {
    bool more;
    if (PoolItem* item = pop(pool, &more)) {
      item->run();
    } else if (queueIsEmpty(pool)) {
      return;
    } else {
      cpuRelax();
    }
  }
}

// Searching workers. A worker that finds nothing queued looks for work a while before it sleeps,
// but only a few at a time: each of them reads the tail's line, which every submission must then
// take back from them. A producer wakes a sleeping worker only when none searches, and a post
// counts the worker it will wake as searching at once, so that the event loop does not post again
// for every call of a burst while the woken worker is still on its way. A worker that takes an
// item and leaves more queued wakes the next sleeper, as long as there are more sleepers than
// searchers: the wakes that bring a burst's workers up are made by the workers.
//
// The count stays exact because every post goes through wakeWorker(), every wait that takes a
// post makes its worker a searcher, and a searcher counts itself out once, when it takes an item,
// gives up, or retires: it counts the searching workers and the posts not yet taken. A post made
// to an idle worker whose wait has just timed out is taken by the next worker that goes idle;
// until then it counts as a searcher that nobody is. That costs a producer's wake no more than a
// moment while some worker is free to go idle; but with every worker busy an item that must start
// at once would wait for one of them, and with every worker retired it would stay queued, so
// enqueueAndWake() does not count on searchers.
constexpr int32_t kMaxSearchingWorkers = 2;
// A search lasts longer than the trip of a completion to the event loop and of the next call
// back, so that calls awaited one after another find their worker still searching.
constexpr long kSearchNanoseconds = 50000;
// After this much of a search, the searcher yields the processor between its looks.
constexpr long kSpinNanoseconds = 5000;
constexpr int kLooksPerClockRead = 64;

void wakeWorker(WorkPool* pool) {
  pool->searchingWorkers.fetch_add(1, std::memory_order_seq_cst);
  sem_post(&pool->workSignal);
}

// A producer's wake: when no worker searches, one sleeper is woken to take the item just queued.
// The load of the count pairs with the swap of the push before it (see passWakeOn).
void wakeUnlessSearching(WorkPool* pool) {
  if (pool->searchingWorkers.load(std::memory_order_seq_cst) == 0 &&
      pool->idleWorkers.load(std::memory_order_seq_cst) > 0)
    wakeWorker(pool);
}

// The relaxed load is a hint: two workers that pass it at once make one searcher too many for a
// moment, which costs a little processor time and nothing else. The increment is sequentially
// consistent because a producer that reads it stops waking sleepers: it must come before the
// searcher's first look at the tail (a seq_cst load in pop), as in passWakeOn.
bool beginSearch(WorkPool* pool) {
  if (pool->searchingWorkers.load(std::memory_order_relaxed) >= kMaxSearchingWorkers)
    return false;
  pool->searchingWorkers.fetch_add(1, std::memory_order_seq_cst);
  return true;
}

// A worker that took an item (a searcher counts itself out first): when more work is queued and
// more workers sleep than are already on their way, it wakes one. For the searcher, the
// decrement and the load of the tail pair with a producer's swap and load of the count: either
// the producer saw no searcher and woke a worker itself, or the searcher sees the item here.
void passWakeOn(WorkPool* pool, bool searching, bool more) {
  int32_t searchers;
  if (searching) {
    searchers = pool->searchingWorkers.fetch_sub(1, std::memory_order_seq_cst) - 1;
    more = more || pool->queueTail.load(std::memory_order_seq_cst) != &pool->queueStub;
  } else {
    searchers = pool->searchingWorkers.load(std::memory_order_relaxed);
  }
  // Relaxed loads suffice for the counts: this wake only spreads work that is sure to run (this
  // worker takes the next item when it is done, and searchers and sleepers look at the queue
  // before they sleep), so a stale count costs a wake too many or a moment's delay, never an item.
  if (more && pool->idleWorkers.load(std::memory_order_relaxed) > searchers)
    wakeWorker(pool);
}

timespec monotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

long nanosecondsSince(const timespec& start) {
  const timespec now = monotonicNow();
  return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

// A searcher's look for work: pops until an item comes, the search time is over or the pool
// stops. Past its first microseconds it yields the processor between its looks, so that a search
// on a machine with no processor free takes little from the threads waiting for one.
PoolItem* searchForWork(WorkPool* pool, bool* more) {
  const timespec start = monotonicNow();
  for (;;) {
    for (int i = 0; i < kLooksPerClockRead; i++) {
      if (PoolItem* item = pop(pool, more))
        return item;
      cpuRelax();
    }
    const long spent = nanosecondsSince(start);
    if (isStopping(pool) || spent > kSearchNanoseconds)
      return nullptr;
    if (spent > kSpinNanoseconds)
      sched_yield();
  }
}

timespec deadlineAfter(long ms) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec > 999999999L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// Removes the calling thread from the table and detaches it, unless the pool is stopping (the
// thread must stay joinable) or work is waiting. True means the thread ends now.
bool tryRetire(WorkPool* pool) {
  pthread_mutex_lock(&pool->threadsLock);
  if (isStopping(pool) || !queueIsEmpty(pool)) {
    pthread_mutex_unlock(&pool->threadsLock);
    return false;
  }
  const pthread_t self = pthread_self();
  int slot = -1;
  for (int i = 0; i < pool->threadCount; i++) {
    if (pthread_equal(pool->threads[i], self)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    pthread_mutex_unlock(&pool->threadsLock);
    return false;
  }
  const int last = pool->threadCount - 1;
  pool->threads[slot] = pool->threads[last];
  pool->threadCount.store(last, std::memory_order_seq_cst);
  // The second look, after leaving the table, closes a race with submit(), which pushes first and
  // then reads threadCount without taking threadsLock to decide whether a thread must be made.
  // A push that came after the first look but before the store above saw this thread still
  // counted, so nobody made a thread for it; and as this thread no longer counts as idle, nobody
  // woke one either. The push's swap, the store above, submit's load of threadCount and this
  // look's load of the tail are sequentially consistent: either this look finds the item (the
  // thread stays), or submit() reads the lowered count and makes a thread (once this one lets go
  // of threadsLock).
  if (!queueIsEmpty(pool)) {
    pool->threads[last] = self;
    pool->threadCount.store(last + 1, std::memory_order_seq_cst);
    pthread_mutex_unlock(&pool->threadsLock);
    return false;
  }
  // Done before the thread is detached: from then on teardown may free the pool at any moment.
  if (pool->idleHook != nullptr)
    pool->idleHook(pool->idleContext);
  pthread_detach(self);
  pthread_mutex_unlock(&pool->threadsLock);
  return true;
}

void* workerMain(void* arg) {
  // A thread takes its creator's name, which may be another subsystem's thread: the workers say
  // what they are.
  prctl(PR_SET_NAME, "quillfen-pool");
  WorkPool* pool = static_cast<WorkPool*>(arg);
  int seen = pool->trimGeneration.load(std::memory_order_relaxed);
  // Whether this worker counts in searchingWorkers.
  bool searching = false;
  for (;;) {
    bool more = false;
    PoolItem* item = pop(pool, &more);
    if (item == nullptr && !isStopping(pool) && (searching || beginSearch(pool))) {
      searching = true;
      item = searchForWork(pool, &more);
    }
    if (item != nullptr) {
      passWakeOn(pool, searching, more);
      searching = false;
      item->run();
      continue;
    }
    if (searching) {
      searching = false;
      pool->searchingWorkers.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (isStopping(pool)) {
      drain(pool);
      return nullptr;
    }

    // Count ourselves idle before the last look at the queue, so that a push racing with us is
    // either seen here or followed by a post that we will see: the push's swap and its load of
    // the counts, the increment and this look's load of the tail are sequentially consistent.
    // (When a producer saw a searcher instead, that searcher passes the wake on.)
    pool->idleWorkers.fetch_add(1, std::memory_order_seq_cst);
    if (!queueIsEmpty(pool)) {
      pool->idleWorkers.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    // Idle workers sleep on the pool's counting semaphore: a post that comes before the wait is
    // counted, not lost; one post wakes one worker, so a submission wakes only the one it needs;
    // and the timed wait is the idle timeout after which the worker retires.
    const timespec deadline = deadlineAfter(idleTimeoutMs());
    int waited;
    do {
      waited = sem_timedwait(&pool->workSignal, &deadline);
    } while (waited != 0 && errno == EINTR);
    pool->idleWorkers.fetch_sub(1, std::memory_order_seq_cst);

    if (waited != 0) {
      if (tryRetire(pool))
        return nullptr;
      continue;
    }
    // The post that woke this worker counted it as searching.
    searching = true;
    const int generation = pool->trimGeneration.load(std::memory_order_relaxed);
    if (!isStopping(pool) && generation != seen) {
      searching = false;
      pool->searchingWorkers.fetch_sub(1, std::memory_order_seq_cst);
      if (tryRetire(pool))
        return nullptr;
      seen = generation;
    }
  }
}

// Grows the pool to min(want, maxThreads()) threads.
void ensureThreads(WorkPool* pool, int want) {
  if (isStopping(pool))
    return;
  pthread_mutex_lock(&pool->threadsLock);
  const int target = std::min(want, maxThreads());
  if (isStopping(pool) || pool->threadCount >= target) {
    pthread_mutex_unlock(&pool->threadsLock);
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
  while (pool->threadCount < target &&
         pthread_create(&pool->threads[pool->threadCount], &attributes, workerMain, pool) == 0) {
    pool->threadCount++;
  }
  pthread_attr_destroy(&attributes);
  pthread_mutex_unlock(&pool->threadsLock);
}

// The CPUs in this thread's affinity mask, asking again with a larger mask while the kernel's is
// larger than the one offered; 0 when the call fails for another reason.
int countAffinityCpus() {
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (mask == nullptr)
      return 0;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool got = sched_getaffinity(0, bytes, mask) == 0;
    const bool tooSmall = !got && errno == EINVAL;
    const int count = got ? CPU_COUNT_S(bytes, mask) : 0;
    CPU_FREE(mask);
    if (!tooSmall)
      return count;
  }
  return 0;
}

}  // namespace

int allowedCpuCount() {
  static const int count = [] {
    const int allowed = countAffinityCpus();
    if (allowed > 0)
      return allowed;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min(online, 1L << 20)) : 1;
  }();
  return count;
}

int maxThreads() {
  return std::clamp(allowedCpuCount(), 2, kMaxThreads);
}

long idleTimeoutMs() {
  static const long timeout = parseIdleTimeoutMs(std::getenv("QUILLFEN_POOL_IDLE_TIMEOUT_MS"));
  return timeout;
}

void submit(WorkPool* pool, PoolItem* item) {
  // A task that queues up behind one still waiting means the workers do not keep up, so one
  // more thread joins (an idle worker counted here may not have woken yet, and is no help in a
  // burst). A lone call, or calls awaited one after another, find the queue drained and leave
  // the pool at one thread. Behind a waiting task no worker is woken here: the worker that takes
  // the waiting one does that (passWakeOn).
  const bool backlog = push(pool, item) != &pool->queueStub;
  const int32_t threads = pool->threadCount.load(std::memory_order_seq_cst);
  if (threads < 1 || (backlog && threads < maxThreads()))
    ensureThreads(pool, threads + 1);
  if (!backlog)
    wakeUnlessSearching(pool);
}

void enqueue(WorkPool* pool, PoolItem* item) {
  push(pool, item);
}

bool withdraw(WorkPool* pool, PoolItem* item) {
  lockHead(pool);
  const bool found = unlink(pool, item);
  unlockHead(pool);
  return found;
}

void enqueueAndWake(WorkPool* pool, PoolItem* item) {
  push(pool, item);
  // No reliance on searchers here: one of them may be a post that no worker takes (see
  // wakeWorker), and the caller waits for this item. The load of threadCount pairs with the
  // push's swap as in submit(), against the last worker leaving the table (see tryRetire).
  const int32_t threads = pool->threadCount.load(std::memory_order_seq_cst);
  if (threads > 0 && pool->idleWorkers.load(std::memory_order_seq_cst) > 0) {
    wakeWorker(pool);
  } else {
    ensureThreads(pool, threads + 1);
  }
}

int32_t laneCount(int32_t maxLanes, uint64_t items, int32_t cap, uint64_t itemsPerLane) {
  const uint64_t bound = maxLanes > 0 ? static_cast<uint64_t>(maxLanes)
                                      : static_cast<uint64_t>(std::max(allowedCpuCount(), 2));
  uint64_t lanes = (items + itemsPerLane - 1) / itemsPerLane;
  lanes = std::min(lanes, static_cast<uint64_t>(std::max(cap, 0)));
  lanes = std::min(lanes, bound);
  return lanes > 0 ? static_cast<int32_t>(lanes) : 1;
}

void wakeIdleWorkers(WorkPool* pool, int32_t wanted) {
  const int32_t idle = pool->idleWorkers.load();
  for (int32_t i = 0; i < std::min(wanted, idle); i++)
    wakeWorker(pool);
}

void fanOut(WorkPool* pool, LaneJob* jobs, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    enqueue(pool, &jobs[i]);
  if (pool->threadCount < count)
    ensureThreads(pool, count);
  wakeIdleWorkers(pool, count);
}

void addLane(WorkPool* pool, LaneJob* job, int32_t lanes) {
  enqueue(pool, job);
  if (pool->threadCount < lanes)
    ensureThreads(pool, lanes);
  wakeUnlessSearching(pool);
}

void stopPool(WorkPool* pool) {
  int32_t expected = 0;
  if (!pool->stopping.compare_exchange_strong(expected, 1))
    return;
  pthread_t joining[kMaxThreads];
  pthread_mutex_lock(&pool->threadsLock);
  const int count = pool->threadCount;
  for (int i = 0; i < count; i++) {
    wakeWorker(pool);
    joining[i] = pool->threads[i];
  }
  pool->threadCount = 0;
  pthread_mutex_unlock(&pool->threadsLock);
  for (int i = 0; i < count; i++)
    pthread_join(joining[i], nullptr);
}

void trimPool(WorkPool* pool) {
  if (isStopping(pool))
    return;
  pool->trimGeneration.fetch_add(1);
  const int32_t idle = pool->idleWorkers.load();
  for (int32_t i = 0; i < idle; i++)
    wakeWorker(pool);
}

}  // namespace quillfen
