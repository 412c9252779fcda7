/*
 * The flush pool's hand-off (platform/sockets/flush_pool.cpp) as a model
 * for spin: the caller runs BATCHES batches, each on the pool's THREADS
 * threads and itself; spin explores every interleaving of them.
 *
 * Every step below is one atomic operation of the code, or one operation
 * on a mutex or condition variable (a notify under a mutex, which nothing
 * can come between, is one step). Interleaving them is what the program
 * can do: where two threads each write one word and then read the other's
 * (a slot's generation and its asleep flag) the code makes all four
 * sequentially consistent; the state word and the cursor are changed by
 * read-modify-writes of one word each; everything else a thread reads
 * (the batch) it reads after an acquire that follows the release of the
 * writer. What is checked:
 *   - every index of a batch runs exactly once, and all have run when Run
 *     returns (assertions in Work and in the caller);
 *   - nothing of a batch runs after Run returned for it (Work);
 *   - a thread claims only from the batch it registered for (Claim);
 *   - the caller never waits forever: no invalid end state (a deadlock),
 *     and with -DLIVENESS, under weak fairness, every run reaches the end
 *     of the last batch (the ltl property), whatever wake-ups go missing
 *     or come spuriously (-DSPURIOUS).
 *
 *   spin -a -DTHREADS=2 -DBATCHES=3 flush_pool.pml && cc -o pan pan.c && ./pan
 */
#ifndef THREADS
#define THREADS 2
#endif
#ifndef BATCHES
#define BATCHES 3
#endif
/* Items a piece: the cursor moves by this much a claim. */
#ifndef PIECE
#define PIECE 1
#endif
#define MAXCOUNT 3

/* state: the generation, whether the batch is open, threads registered. */
byte st_gen = 0;
bool st_open = false;
byte st_active = 0;

/* The batch, plain fields written by the caller; batch_no names it. */
byte batch_no = 0;
byte batch_count = 0;
byte cursor = 0;
byte hits[MAXCOUNT];
byte returned = 0; /* the last batch Run returned from */
bool caller_done = false;

/* A mutex: 0 when free, else its holder's _pid + 1. */
#define lock(m) atomic { m == 0 -> m = _pid + 1 }
#define unlock(m) assert(m == _pid + 1); m = 0
/* A condition-variable wait on `cv` under mutex `m`: releases the mutex
 * and waits as one step, then, once notified (or spuriously), takes the
 * mutex again. */
#define cv_release(cv, m) atomic { cv = true; m = 0 }
#ifdef SPURIOUS
#define cv_reacquire(cv, m) \
  if \
  :: atomic { !cv && m == 0 -> m = _pid + 1 } \
  :: atomic { m == 0 -> cv = false; m = _pid + 1 } \
  fi
#else
#define cv_reacquire(cv, m) atomic { !cv && m == 0 -> m = _pid + 1 }
#endif
#define cv_wait(cv, m) cv_release(cv, m); cv_reacquire(cv, m)
/* Takes the mutex, notifies and releases it: nothing can come between
 * those, so they are one step. */
#define notify_under(cv, m) atomic { m == 0 -> cv = false }

/* A thread's slot: the generation it is handed, its sleep; and the last
 * generation the thread took from it. */
byte slot_gen[THREADS];
byte seen[THREADS];
bool slot_asleep[THREADS];
byte slot_mutex[THREADS];
bool slot_waiting[THREADS];

/* The caller's sleep until active is 0. */
byte idle_mutex = 0;
bool idle_waiting = false;

/* Runs [begin, end) of the batch `mine`, one index a step. */
inline Work(mine, begin, end, idx) {
  idx = begin;
  do
  :: idx < end ->
     atomic {
       assert(returned < mine);
       assert(batch_no == mine);
       hits[idx]++;
       assert(hits[idx] == 1);
     }
     idx++
  :: else -> break
  od;
  idx = 0
}

/* Claims pieces of batch `mine` and runs them until the cursor is past the
 * end (Take). */
inline Claim(mine, begin, end, idx) {
  do
  :: d_step {
       assert(batch_no == mine);
       begin = cursor;
       cursor = cursor + PIECE;
       end = begin + PIECE;
       if
       :: end > batch_count -> end = batch_count
       :: else -> skip
       fi
     }
     if
     :: begin >= batch_count -> break
     :: else -> Work(mine, begin, end, idx)
     fi
  od;
  begin = 0;
  end = 0
}

proctype Thread(byte me) {
  byte g, mine, begin, end, idx, was_active;
  bool registered, was_open;
end_idle:
  do
  :: /* Await: a poll that sees the new generation, or the sleep. */
#ifdef ANY_WAKE
     /* The sleep left out: a thread sees a generation handed to it at any
      * time after, or never. */
end_sleep:
     slot_gen[me] != seen[me] -> g = slot_gen[me];
#else
     if
     :: slot_gen[me] != seen[me] -> g = slot_gen[me]
     :: true ->
        lock(slot_mutex[me]);
        slot_asleep[me] = true;
        do
        :: slot_gen[me] != seen[me] -> break
        :: else ->
           cv_release(slot_waiting[me], slot_mutex[me]);
end_sleep:
           cv_reacquire(slot_waiting[me], slot_mutex[me])
        od;
        g = slot_gen[me];
        slot_asleep[me] = false;
        unlock(slot_mutex[me])
     fi;
#endif
     seen[me] = g;
     g = 0;
     /* Register: compare and swap, while the batch is g and open. */
     atomic {
       if
       :: st_gen == seen[me] && st_open -> st_active++; registered = true; mine = batch_no
       :: else -> registered = false
       fi
     }
     if
     :: registered ->
        Claim(mine, begin, end, idx);
        /* Deregister; the last one after the close wakes the caller. */
        atomic { was_active = st_active; was_open = st_open; st_active-- }
        if
        :: was_active == 1 && !was_open ->
           notify_under(idle_waiting, idle_mutex)
        :: else -> skip
        fi
     :: else -> skip
     fi;
     d_step { mine = 0; registered = false; was_active = 0; was_open = false }
  od
}

proctype Caller() {
  byte b = 1, i, wanted, begin, end, idx, was_active;
  byte counts[BATCHES];
  /* Batch sizes 1, 3, 2, 1, 3...: a batch larger than the one before and
   * one smaller. */
  i = 0;
  do
  :: i < BATCHES -> counts[i] = (i * 2) % MAXCOUNT + 1; i++
  :: else -> break
  od;
  do
  :: b <= BATCHES ->
     /* Threads handed the batch: any number from 1 to all. */
     wanted = 1;
     do
     :: wanted < THREADS -> wanted++
     :: true -> break
     od;
     /* Closed and nobody registered: the batch may be written. */
     assert(st_active == 0 && !st_open);
     atomic {
       batch_no = b;
       batch_count = counts[b - 1];
       cursor = 0;
       i = 0;
       do
       :: i < MAXCOUNT -> hits[i] = 0; i++
       :: else -> break
       od
     }
     atomic { st_gen = b; st_open = true };
     i = 0;
     do
     :: i < wanted ->
        slot_gen[i] = b;
        if
        :: slot_asleep[i] ->
           notify_under(slot_waiting[i], slot_mutex[i])
        :: else -> skip
        fi;
        i++
     :: else -> break
     od;
     Claim(b, begin, end, idx);
     /* Close, then wait for the registered threads: a poll that sees
      * active 0, or the sleep. */
     atomic { was_active = st_active; st_open = false };
     if
     :: was_active == 0 -> skip
     :: st_active == 0 -> skip
     :: true ->
        lock(idle_mutex);
        do
        :: st_active == 0 -> break
        :: else -> cv_wait(idle_waiting, idle_mutex)
        od;
        unlock(idle_mutex)
     fi;
     /* Every index ran exactly once. */
     i = 0;
     do
     :: i < batch_count -> assert(hits[i] == 1); i++
     :: else -> break
     od;
     returned = b;
     b++
  :: else -> break
  od;
  caller_done = true
}

#ifndef ANY_WAKE
/* Once nothing can move any more: no thread sleeps on a generation handed
 * to it that it has not taken, which would be a lost wake-up. */
active proctype Quiet() {
  byte t = 0;
  timeout ->
  do
  :: t < THREADS -> assert(slot_gen[t] == seen[t] || !slot_waiting[t]); t++
  :: else -> break
  od
}
#endif

init {
  byte t = 0;
  atomic {
    do
    :: t < THREADS -> run Thread(t); t++
    :: else -> break
    od;
    run Caller()
  }
}

#ifdef LIVENESS
ltl done { <> caller_done }
#endif
