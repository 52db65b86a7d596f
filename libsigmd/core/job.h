// Threads, blocking FIFOs and the job queue of the modulation library.
#pragma once

#include <pthread.h>

#include <cstdint>

// ---------------------------------------------------------------------------
// Threads

/// Starts fn(arg) with default attributes; 0 and *thread set, or -1.
int sigmd_thread_create(pthread_t* thread, void* (*fn)(void*), void* arg);
/// Waits for the thread; returns the system's result.
int sigmd_thread_join(pthread_t thread, void** result);

// ---------------------------------------------------------------------------
// Blocking ring FIFO for producer/consumer pipelines. Element data is written and
// read outside the lock, in the ranges the get-pointer calls hand out.

struct sync_fifo {
    int32_t size;
    int32_t write;
    int32_t read;
    int32_t count;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int32_t aborted;
    uint8_t* buffer;  // null for an index-only FIFO
    int32_t element_size;
};

/// Index-only FIFO of size slots, or null.
sync_fifo* sync_fifo_init(int size);
/// FIFO with storage for size elements of element_size bytes, or null.
sync_fifo* sync_fifo_alloc(int size, int element_size);
void sync_fifo_end(sync_fifo* fifo);
/// Contiguous free elements at *out; -1 (and null) once aborted.
int sync_fifo_get_write_ptr(sync_fifo* fifo, void** out, bool block);
void sync_fifo_write_done(sync_fifo* fifo, int n);
/// Contiguous held elements at *out; an aborted FIFO still hands out what it holds,
/// and gives -1 (and null) only when also empty.
int sync_fifo_get_read_ptr(sync_fifo* fifo, void** out, bool block);
void sync_fifo_read_done(sync_fifo* fifo, int n);
void sync_fifo_wait_data(sync_fifo* fifo);
void sync_fifo_wait_space(sync_fifo* fifo);
/// Ends every present and future wait; one way.
void sync_fifo_abort(sync_fifo* fifo);

// ---------------------------------------------------------------------------
// Job queue: the parts of a job spread over a fixed pool of workers, or run inline
// on the starting thread when the pool is empty.

struct sigmd_list_head {
    sigmd_list_head* next;
    sigmd_list_head* prev;
};

typedef int (*sigmd_job_fn)(void* arg, int worker_index, int part);

struct sigmd_job {
    sigmd_list_head link;
    sigmd_job_fn fn;
    void* arg;
    int32_t parts;
    int32_t next_part;
    int32_t done_parts;  ///< atomic: a waiter may spin on it
    int32_t spin_us;     ///< the queue's, when the job started
    pthread_mutex_t lock;
    pthread_cond_t cond;
};

struct sigmd_job_queue;

struct sigmd_job_worker {
    pthread_t thread;
    int32_t index;
    sigmd_job_queue* queue;
};

struct sigmd_job_queue {
    int32_t worker_count;
    int32_t stop;
    int32_t spin_us;  ///< atomic: workers read it while running
    int32_t queued;   ///< jobs with parts not yet taken; atomic, for spinning workers
    sigmd_list_head pending_job_list;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    sigmd_job_worker* workers;
};

/// Queue with worker_count running workers (0 allowed), or null.
sigmd_job_queue* sigmd_job_queue_init(int worker_count);
/// How long (microseconds, 0 at first) an idle worker looks for the next job and a
/// waiter for its job before sleeping: for jobs that follow each other closely, where
/// waking a thread costs more than the gap.
void sigmd_job_queue_set_spin(sigmd_job_queue* queue, int microseconds);
/// Requires that no job is pending; stops and joins the workers.
void sigmd_job_queue_end(sigmd_job_queue* queue);
/// Starts a job of parts calls fn(arg, worker, part); null when out of memory.
/// Without workers the job has run completely when this returns.
sigmd_job* sigmd_job_start(sigmd_job_queue* queue, sigmd_job_fn fn, void* arg, int parts);
/// sigmd_job_start for a job whose parts the workers take before those of every job
/// already pending.
sigmd_job* sigmd_job_start_first(sigmd_job_queue* queue, sigmd_job_fn fn, void* arg, int parts);
int sigmd_job_is_done(sigmd_job* job);
/// Runs on the calling thread, as worker index worker_count, the parts of the job that
/// no worker has taken yet (the job must come from this queue); waits for none.
void sigmd_job_help(sigmd_job_queue* queue, sigmd_job* job);
void sigmd_job_wait(sigmd_job* job);
/// Waits for the job and frees it; null is ignored.
void sigmd_job_end(sigmd_job* job);
