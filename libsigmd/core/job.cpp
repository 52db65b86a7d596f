/*
 * Carries the library's threading: thin pthread wrappers, a blocking ring FIFO, and a queue that
 * splits jobs into numbered parts for a pool of workers. A FIFO user asks for a contiguous range,
 * fills or reads it without the lock, then commits the count, which wakes the other side. A
 * started job goes on the queue's list, where workers and helping callers draw part numbers under
 * the queue lock and run them with no lock held. Finished parts are counted under the job's own
 * lock, which waiters sleep on. The queue lock and a job lock are never held together here.
 */
#include "core/job.h"

#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/owned.h"
#include "core/utils.h"

// ---------------------------------------------------------------------------
// Threads

int sigmd_thread_create(pthread_t* thread, void* (*fn)(void*), void* arg)
{
    return pthread_create(thread, nullptr, fn, arg) == 0 ? 0 : -1;
}

int sigmd_thread_join(pthread_t thread, void** result)
{
    return pthread_join(thread, result);
}

// ---------------------------------------------------------------------------
// Blocking FIFO

sync_fifo* sync_fifo_init(int size)
{
    if (size <= 0)
        return nullptr;
    auto* f = static_cast<sync_fifo*>(sigmd_mallocz(sizeof(sync_fifo)));
    if (!f)
        return nullptr;
    f->size = size;
    pthread_mutex_init(&f->lock, nullptr);
    pthread_cond_init(&f->cond, nullptr);
    return f;
}

sync_fifo* sync_fifo_alloc(int size, int element_size)
{
    if (element_size <= 0)
        return nullptr;
    // The owner calls sync_fifo_end on the early return below, so the mutex and condition are torn
    // down together with the struct when the buffer cannot be had.
    sigmd::COwned<sync_fifo, &sync_fifo_end> f{sync_fifo_init(size)};
    if (!f)
        return nullptr;
    f->buffer = static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(size) * static_cast<size_t>(element_size)));
    if (!f->buffer)
        return nullptr;
    f->element_size = element_size;
    return f.release();
}

// No thread may still be waiting in or using the FIFO, since its lock and condition are destroyed
// here. Abort it and join its users first.
void sync_fifo_end(sync_fifo* fifo)
{
    if (!fifo)
        return;
    pthread_mutex_destroy(&fifo->lock);
    pthread_cond_destroy(&fifo->cond);
    sigmd_free(fifo->buffer);
    sigmd_free(fifo);
}

int sync_fifo_get_write_ptr(sync_fifo* fifo, void** out, bool block)
{
    pthread_mutex_lock(&fifo->lock);
    // The loop tests again after each wakeup, because one condition serves both directions and a
    // wakeup may be meant for the other side or be spurious.
    while (block && !fifo->aborted && fifo->count == fifo->size)
        pthread_cond_wait(&fifo->cond, &fifo->lock);
    int n;
    // Abort wins over free space, so a producer stops at once even when there is room. The reader
    // below drains what is left first.
    if (fifo->aborted) {
        *out = nullptr;
        n = -1;
    } else {
        // The range stops at the end of the ring, so a caller may get less than the total free
        // space and must ask again. With size 8, write 6 and count 3 there are 5 free slots but
        // only 2 before the end, so n is 2. A non-blocking call on a full FIFO gives 0.
        int free_total = fifo->size - fifo->count, to_end = fifo->size - fifo->write;
        n = free_total < to_end ? free_total : to_end;
        *out = fifo->buffer ? fifo->buffer + static_cast<size_t>(fifo->write) * fifo->element_size : nullptr;
    }
    pthread_mutex_unlock(&fifo->lock);
    return n;
}

// Publishes n elements already written in the range last handed out. n must not exceed that range:
// the index is wrapped by one subtraction, and count is not checked against size. Going on from
// size 8 and write 6, n = 2 brings write to 8 and so back to 0.
void sync_fifo_write_done(sync_fifo* fifo, int n)
{
    pthread_mutex_lock(&fifo->lock);
    fifo->write += n;
    if (fifo->write >= fifo->size)
        fifo->write -= fifo->size;
    fifo->count += n;
    pthread_cond_broadcast(&fifo->cond);
    pthread_mutex_unlock(&fifo->lock);
}

int sync_fifo_get_read_ptr(sync_fifo* fifo, void** out, bool block)
{
    pthread_mutex_lock(&fifo->lock);
    while (block && !fifo->aborted && fifo->count == 0)
        pthread_cond_wait(&fifo->cond, &fifo->lock);
    int n;
    // Only an empty and aborted FIFO ends the reader, so elements committed before the abort still
    // come out. An empty one that is not aborted gives 0 to a non-blocking caller.
    if (fifo->count == 0 && fifo->aborted) {
        *out = nullptr;
        n = -1;
    } else {
        int to_end = fifo->size - fifo->read;
        n = fifo->count < to_end ? fifo->count : to_end;
        *out = fifo->buffer ? fifo->buffer + static_cast<size_t>(fifo->read) * fifo->element_size : nullptr;
    }
    pthread_mutex_unlock(&fifo->lock);
    return n;
}

// Gives back n elements, after which the producer may overwrite them, so the caller must be
// finished with their data. As with writing, n may not exceed the range handed out.
void sync_fifo_read_done(sync_fifo* fifo, int n)
{
    pthread_mutex_lock(&fifo->lock);
    fifo->read += n;
    if (fifo->read >= fifo->size)
        fifo->read -= fifo->size;
    fifo->count -= n;
    // Broadcast rather than signal: a waiter for data and a waiter for space may
    // share the condition, and waking only the wrong one would hang the other.
    pthread_cond_broadcast(&fifo->cond);
    pthread_mutex_unlock(&fifo->lock);
}

// Returns on abort as well as on data and does not say which, so the caller has to ask for the
// read pointer to find out.
void sync_fifo_wait_data(sync_fifo* fifo)
{
    pthread_mutex_lock(&fifo->lock);
    while (!fifo->aborted && fifo->count == 0)
        pthread_cond_wait(&fifo->cond, &fifo->lock);
    pthread_mutex_unlock(&fifo->lock);
}

void sync_fifo_wait_space(sync_fifo* fifo)
{
    pthread_mutex_lock(&fifo->lock);
    while (!fifo->aborted && fifo->count == fifo->size)
        pthread_cond_wait(&fifo->cond, &fifo->lock);
    pthread_mutex_unlock(&fifo->lock);
}

void sync_fifo_abort(sync_fifo* fifo)
{
    pthread_mutex_lock(&fifo->lock);
    // Set under the lock, so that a thread which has just tested the flag is already waiting when
    // the broadcast comes and cannot miss it.
    fifo->aborted = 1;
    pthread_cond_broadcast(&fifo->cond);
    pthread_mutex_unlock(&fifo->lock);
}

// ---------------------------------------------------------------------------
// Job queue

namespace {

// The list is circular with the head as a sentinel. An empty list points at itself, so adding and
// removing need no null checks.
inline void list_init(sigmd_list_head* h) { h->next = h->prev = h; }
inline bool list_empty(const sigmd_list_head* h) { return h->next == h; }

// Inserts directly after head, which may be the sentinel or an item already in the list. job_start
// uses the second form to append at the tail.
inline void list_add(sigmd_list_head* item, sigmd_list_head* head)
{
    item->next = head->next;
    item->prev = head;
    head->next->prev = item;
    head->next = item;
}

inline void list_del(sigmd_list_head* item)
{
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = nullptr;
}

// Monotonic time, so that setting the wall clock cannot stretch or cut short a spin.
int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Polls ready() for up to microseconds; true as soon as it holds.
template <typename Ready>
bool spin(int microseconds, Ready ready)
{
    // With no spin time ready() is not even called. Callers go on to a locked check whatever the
    // result.
    if (microseconds <= 0)
        return false;
    const int64_t end = now_ns() + int64_t(microseconds) * 1000;
    do {
        // Reads the clock only once per 16 polls, so the limit may be overrun by a few polls.
        for (int i = 0; i < 16; ++i) {
            if (ready())
                return true;
#if defined(__SSE2__)
            _mm_pause();
#endif
        }
    } while (now_ns() < end);
    return ready();
}

// Takes the next part of the job (the queue's lock held), off the list with its last.
int take_part(sigmd_job_queue* qs, sigmd_job* job)
{
    // With parts 3 the calls return 0, 1 and 2. The last brings next_part to 3, which unlinks the
    // job, so later workers go on to the next one. The job must still have an untaken part.
    int part = job->next_part++;
    if (job->next_part >= job->parts) {
        list_del(&job->link);
        __atomic_sub_fetch(&qs->queued, 1, __ATOMIC_RELAXED);
    }
    return part;
}

// A part taken off the queue: run it and count it done.
void run_part(sigmd_job* job, int worker_index, int part)
{
    // The function's return value is dropped, so a part that can fail has to report it through
    // arg.
    job->fn(job->arg, worker_index, part);
    // The count goes up under the lock so that a waiter cannot test it and then fall asleep after
    // the broadcast. Once the lock is released the job may be freed, so nothing may touch it after
    // that.
    pthread_mutex_lock(&job->lock);
    if (__atomic_add_fetch(&job->done_parts, 1, __ATOMIC_RELEASE) == job->parts)
        pthread_cond_broadcast(&job->cond);
    pthread_mutex_unlock(&job->lock);
}

void* worker_main(void* p)
{
    auto* w = static_cast<sigmd_job_worker*>(p);
    sigmd_job_queue* qs = w->queue;
    for (;;) {
        // Only a hint, read without the lock. Another worker may take the job first, so the list
        // is examined again under the lock.
        spin(__atomic_load_n(&qs->spin_us, __ATOMIC_RELAXED), [qs] {
            return __atomic_load_n(&qs->queued, __ATOMIC_RELAXED) != 0 || __atomic_load_n(&qs->stop, __ATOMIC_RELAXED);
        });
        pthread_mutex_lock(&qs->lock);
        while (list_empty(&qs->pending_job_list)) {
            // Checked only when the list is empty, so jobs still pending are run before a worker
            // leaves.
            if (qs->stop) {
                pthread_mutex_unlock(&qs->lock);
                return nullptr;
            }
            pthread_cond_wait(&qs->cond, &qs->lock);
        }
        // New jobs go in at the head, so the tail is the oldest.
        auto* job = reinterpret_cast<sigmd_job*>(qs->pending_job_list.prev);
        const int part = take_part(qs, job);
        pthread_mutex_unlock(&qs->lock);
        run_part(job, w->index, part);
    }
}

void stop_workers(sigmd_job_queue* qs, int started)
{
    // Without the lock, a worker that has seen stop clear but is not yet waiting would miss the
    // broadcast and the join would hang.
    pthread_mutex_lock(&qs->lock);
    __atomic_store_n(&qs->stop, 1, __ATOMIC_RELAXED);
    pthread_cond_broadcast(&qs->cond);
    pthread_mutex_unlock(&qs->lock);
    for (int i = 0; i < started; ++i)
        sigmd_thread_join(qs->workers[i].thread, nullptr);
}

void free_queue(sigmd_job_queue* qs)
{
    pthread_mutex_destroy(&qs->lock);
    pthread_cond_destroy(&qs->cond);
    sigmd_free(qs->workers);
    sigmd_free(qs);
}

}  // namespace

sigmd_job_queue* sigmd_job_queue_init(int worker_count)
{
    if (worker_count < 0)
        return nullptr;
    sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end> qs{
        static_cast<sigmd_job_queue*>(sigmd_mallocz(sizeof(sigmd_job_queue)))};
    if (!qs)
        return nullptr;
    // Must come before any failure return, because the owner's sigmd_job_queue_end tests this list
    // and uses the lock and condition.
    list_init(&qs->pending_job_list);
    pthread_mutex_init(&qs->lock, nullptr);
    pthread_cond_init(&qs->cond, nullptr);
    if (worker_count > 0) {
        qs->workers = static_cast<sigmd_job_worker*>(sigmd_mallocz(sizeof(sigmd_job_worker) * worker_count));
        if (!qs->workers)
            return nullptr;
    }
    // Counted as they start, so that ending a half-built queue stops exactly those.
    for (int i = 0; i < worker_count; ++i) {
        // Filled in before the thread starts, since worker_main reads both fields at once.
        qs->workers[i].index = i;
        qs->workers[i].queue = qs.get();
        if (sigmd_thread_create(&qs->workers[i].thread, worker_main, &qs->workers[i]) != 0)
            return nullptr;
        qs->worker_count = i + 1;
    }
    return qs.release();
}

void sigmd_job_queue_set_spin(sigmd_job_queue* qs, int microseconds)
{
    __atomic_store_n(&qs->spin_us, microseconds > 0 ? microseconds : 0, __ATOMIC_RELAXED);
}

void sigmd_job_queue_end(sigmd_job_queue* qs)
{
    if (!qs)
        return;
    pthread_mutex_lock(&qs->lock);
    // An empty list means that every part has been taken, not that all have finished. The join
    // below waits for those still running.
    sigmd_assert(list_empty(&qs->pending_job_list));
    pthread_mutex_unlock(&qs->lock);
    stop_workers(qs, qs->worker_count);
    free_queue(qs);
}

namespace {

sigmd_job* job_start(sigmd_job_queue* qs, sigmd_job_fn fn, void* arg, int parts, bool first)
{
    auto* job = static_cast<sigmd_job*>(sigmd_mallocz(sizeof(sigmd_job)));
    if (!job)
        return nullptr;
    job->fn = fn;
    job->arg = arg;
    job->parts = parts;
    pthread_mutex_init(&job->lock, nullptr);
    pthread_cond_init(&job->cond, nullptr);
    // take_part would hand out part 0 even of a job with no parts, so such a job must stay off the
    // list.
    if (qs->worker_count == 0 || parts < 1) {
        // Inline: also a job of no parts, which is complete at once and never queued.
        for (int p = 0; p < parts; ++p)
            fn(arg, 0, p);
        // Marks the job as fully taken and done, so helping, waiting and ending all return without
        // touching its unused link.
        job->next_part = job->done_parts = parts;
        return job;
    }
    job->spin_us = __atomic_load_n(&qs->spin_us, __ATOMIC_RELAXED);
    pthread_mutex_lock(&qs->lock);
    // the workers take the tail first
    list_add(&job->link, first ? qs->pending_job_list.prev : &qs->pending_job_list);
    __atomic_add_fetch(&qs->queued, 1, __ATOMIC_RELAXED);
    if (parts == 1)
        pthread_cond_signal(&qs->cond);
    else
        pthread_cond_broadcast(&qs->cond);
    pthread_mutex_unlock(&qs->lock);
    return job;
}

}  // namespace

sigmd_job* sigmd_job_start(sigmd_job_queue* qs, sigmd_job_fn fn, void* arg, int parts)
{
    return job_start(qs, fn, arg, parts, false);
}

sigmd_job* sigmd_job_start_first(sigmd_job_queue* qs, sigmd_job_fn fn, void* arg, int parts)
{
    return job_start(qs, fn, arg, parts, true);
}

// The calling thread uses an index one past the workers', so storage kept per worker index needs
// worker_count + 1 entries. Two threads helping at the same time would share that index.
void sigmd_job_help(sigmd_job_queue* qs, sigmd_job* job)
{
    for (;;) {
        pthread_mutex_lock(&qs->lock);
        // next_part changes under the queue lock, not the job's, so it is read under that one
        // here.
        if (job->next_part >= job->parts) {
            pthread_mutex_unlock(&qs->lock);
            return;
        }
        const int part = take_part(qs, job);
        pthread_mutex_unlock(&qs->lock);
        run_part(job, qs->worker_count, part);
    }
}

int sigmd_job_is_done(sigmd_job* job)
{
    pthread_mutex_lock(&job->lock);
    int done = job->done_parts >= job->parts;
    pthread_mutex_unlock(&job->lock);
    return done;
}

void sigmd_job_wait(sigmd_job* job)
{
    // Done by spinning, still the lock: the last part counts itself under it, and the
    // job may be freed once its thread has let go.
    spin(job->spin_us, [job] { return __atomic_load_n(&job->done_parts, __ATOMIC_ACQUIRE) >= job->parts; });
    pthread_mutex_lock(&job->lock);
    // Needed also when the spin gave up or was never tried, as with a spin time of 0.
    while (job->done_parts < job->parts)
        pthread_cond_wait(&job->cond, &job->lock);
    pthread_mutex_unlock(&job->lock);
}

// After this the handle is gone, so no other thread may still be waiting on the job or helping
// with it.
void sigmd_job_end(sigmd_job* job)
{
    if (!job)
        return;
    sigmd_job_wait(job);
    pthread_mutex_destroy(&job->lock);
    pthread_cond_destroy(&job->cond);
    sigmd_free(job);
}
