/*
 * The hand-off the flush pool had before the one in flush_pool.pml, kept as
 * the model checker's control: it must find the fault this one has. Items
 * were claimed with compare-and-swap on one cursor holding the batch's
 * generation and its next index, but the batch's count was read apart from
 * it. A thread late for batch G-1 reads the cursor (G-1, the old count),
 * then the count after the caller has stored the next batch's larger count
 * but before it has stored the new cursor: its swap on the still-old cursor
 * succeeds, and it runs an index of batch G under generation G-1. The
 * caller then runs it again, and its count of finished items goes past the
 * count it waits for.
 *
 * The same checks as flush_pool.pml: an index ran twice or in another batch
 * than the thread was handed (assertions), or the caller never returns (an
 * invalid end state).
 *
 *   spin -a -DTHREADS=1 -DBATCHES=2 generation_cursor.pml && cc -o pan pan.c && ./pan
 */
#ifndef THREADS
#define THREADS 1
#endif
#ifndef BATCHES
#define BATCHES 2
#endif
#define PIECE 1
#define MAXCOUNT 3

byte cursor_gen = 0;
byte cursor_index = 0;
byte count = 0;
byte done = 0;

byte batch_no = 0;
byte hits[MAXCOUNT];
byte returned = 0;
byte slot_gen[THREADS];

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

/* Claims pieces for generation `gen` while the cursor holds it. */
inline Claim(gen, cg, ci, n, end, ok, idx) {
  do
  :: atomic { cg = cursor_gen; ci = cursor_index };
     if
     :: cg != gen -> break
     :: else -> skip
     fi;
     n = count;
     if
     :: ci >= n -> break
     :: else -> skip
     fi;
     end = ci + PIECE;
     if
     :: end > n -> end = n
     :: else -> skip
     fi;
     atomic {
       if
       :: cursor_gen == cg && cursor_index == ci -> cursor_index = end; ok = true
       :: else -> ok = false
       fi
     }
     if
     :: ok ->
        Work(gen, ci, end, idx);
        done = done + end - ci
     :: else -> skip
     fi
  od;
  atomic { cg = 0; ci = 0; n = 0; end = 0; ok = false }
}

proctype Thread(byte me) {
  byte seen = 0, cg, ci, n, end, idx;
  bool ok;
end_idle:
  do
  :: slot_gen[me] != seen ->
     seen = slot_gen[me];
     Claim(seen, cg, ci, n, end, ok, idx)
  od
}

proctype Caller() {
  byte b = 1, i, cg, ci, n, end, idx;
  bool ok;
  do
  :: b <= BATCHES ->
     /* The caller starts on the batch: its work and context. */
     d_step {
       batch_no = b;
       i = 0;
       do
       :: i < MAXCOUNT -> hits[i] = 0; i++
       :: else -> break
       od
     }
     count = (b - 1) * 2 % MAXCOUNT + 1;
     done = 0;
     atomic { cursor_gen = b; cursor_index = 0 };
     i = 0;
     do
     :: i < THREADS -> slot_gen[i] = b; i++
     :: else -> break
     od;
     Claim(b, cg, ci, n, end, ok, idx);
     done == count;
     i = 0;
     do
     :: i < count -> assert(hits[i] == 1); i++
     :: else -> break
     od;
     returned = b;
     b++
  :: else -> break
  od
}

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
