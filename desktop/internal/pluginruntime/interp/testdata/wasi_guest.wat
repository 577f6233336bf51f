;; A guest that exercises the WASI host functions: sonavel_step(mode) runs one
;; scenario and leaves its findings at the outbox (327680).
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_close" (func $fd_close (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_fdstat_get" (func $fd_fdstat_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_get" (func $fd_prestat_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "clock_time_get" (func $clock_time_get (param i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "random_get" (func $random_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll_oneoff (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "environ_sizes_get" (func $environ_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "sched_yield" (func $sched_yield (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (memory (export "memory") 10)
  (data (i32.const 256) "err:")
  (func (export "_initialize"))
  (func (export "sonavel_abi_version") (result i32) (i32.const 1))
  (func (export "sonavel_inbox_ptr") (result i32) (i32.const 65536))
  (func (export "sonavel_outbox_ptr") (result i32) (i32.const 327680))

  ;; 1: "err:" to standard error, then 16 x 64 KiB of 'x' to standard output;
  ;; returns the byte counts the host reported, summed.
  (func $print (result i32) (local $i i32) (local $total i32)
    (i32.store (i32.const 512) (i32.const 256))
    (i32.store (i32.const 516) (i32.const 4))
    (drop (call $fd_write (i32.const 2) (i32.const 512) (i32.const 1) (i32.const 520)))
    (local.set $total (i32.load (i32.const 520)))
    (memory.fill (i32.const 65536) (i32.const 120) (i32.const 65536))
    (i32.store (i32.const 512) (i32.const 65536))
    (i32.store (i32.const 516) (i32.const 65536))
    (loop $again
      (drop (call $fd_write (i32.const 1) (i32.const 512) (i32.const 1) (i32.const 520)))
      (local.set $total (i32.add (local.get $total) (i32.load (i32.const 520))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $again (i32.lt_u (local.get $i) (i32.const 16))))
    (local.get $total))

  ;; 2: three readings of the wall clock at the outbox.
  (func $wall (result i32)
    (i32.add (i32.add
      (call $clock_time_get (i32.const 0) (i64.const 0) (i32.const 327680))
      (call $clock_time_get (i32.const 0) (i64.const 0) (i32.const 327688)))
      (call $clock_time_get (i32.const 0) (i64.const 0) (i32.const 327696))))

  ;; 3: one reading of the monotonic clock.
  (func $mono (result i32)
    (call $clock_time_get (i32.const 1) (i64.const 1) (i32.const 327680)))

  ;; 4: two draws of 64 random bytes.
  (func $random (result i32)
    (i32.add (call $random_get (i32.const 327680) (i32.const 64))
             (call $random_get (i32.const 327744) (i32.const 64))))

  ;; 5: waits an hour on the monotonic clock; the event lands at the outbox,
  ;; the event count after it.
  (func $poll (result i32)
    (i64.store (i32.const 8192) (i64.const 42))            ;; userdata
    (i32.store8 (i32.const 8200) (i32.const 0))            ;; clock subscription
    (i32.store (i32.const 8208) (i32.const 1))             ;; monotonic
    (i64.store (i32.const 8216) (i64.const 3600000000000)) ;; timeout: an hour
    (i64.store (i32.const 8224) (i64.const 1))             ;; precision
    (i32.store16 (i32.const 8232) (i32.const 0))           ;; relative
    (call $poll_oneoff (i32.const 8192) (i32.const 327680) (i32.const 1) (i32.const 327712)))

  ;; 7: argument and environment sizes over a prefilled outbox.
  (func $sizes (result i32)
    (memory.fill (i32.const 327680) (i32.const 255) (i32.const 16))
    (i32.add (call $args_sizes_get (i32.const 327680) (i32.const 327684))
             (call $environ_sizes_get (i32.const 327688) (i32.const 327692))))

  ;; 8: reads standard input; the count lands at the outbox.
  (func $read (result i32)
    (i32.store (i32.const 512) (i32.const 65536))
    (i32.store (i32.const 516) (i32.const 100))
    (i32.store (i32.const 327680) (i32.const -1))
    (call $fd_read (i32.const 0) (i32.const 512) (i32.const 1) (i32.const 327680)))

  ;; 9: the answers to what is not there, one i32 each at the outbox.
  (func $absent (result i32)
    (i32.store (i32.const 512) (i32.const 256))
    (i32.store (i32.const 516) (i32.const 4))
    (i32.store (i32.const 327680) (call $fd_write (i32.const 5) (i32.const 512) (i32.const 1) (i32.const 520)))
    (i32.store (i32.const 327684) (call $fd_read (i32.const 3) (i32.const 512) (i32.const 1) (i32.const 520)))
    (i32.store (i32.const 327688) (call $fd_close (i32.const 0)))
    (i32.store (i32.const 327692) (call $fd_prestat_get (i32.const 3) (i32.const 520)))
    (i32.store (i32.const 327696) (call $fd_fdstat_get (i32.const 1) (i32.const 520)))
    (i32.store (i32.const 327700) (call $clock_time_get (i32.const 2) (i64.const 0) (i32.const 520)))
    (i32.store (i32.const 327704) (call $fd_write (i32.const 1) (i32.const -16) (i32.const 1) (i32.const 520)))
    (i32.store (i32.const 327708) (call $sched_yield))
    (i32.const 0))

  ;; 10: grows to the 2048-page cap, then one page more.
  (func $grow (result i32)
    (i32.store (i32.const 327680) (memory.grow (i32.const 2038)))
    (i32.store (i32.const 327684) (memory.grow (i32.const 1)))
    (i32.const 0))

  ;; 11: recursion without end.
  (func $recurse (result i32) (call $recurse))

  (func (export "sonavel_step") (param $mode i32) (result i32)
    (if (i32.eq (local.get $mode) (i32.const 1)) (then (return (call $print))))
    (if (i32.eq (local.get $mode) (i32.const 2)) (then (return (call $wall))))
    (if (i32.eq (local.get $mode) (i32.const 3)) (then (return (call $mono))))
    (if (i32.eq (local.get $mode) (i32.const 4)) (then (return (call $random))))
    (if (i32.eq (local.get $mode) (i32.const 5)) (then (return (call $poll))))
    (if (i32.eq (local.get $mode) (i32.const 6)) (then (call $proc_exit (i32.const 3))))
    (if (i32.eq (local.get $mode) (i32.const 7)) (then (return (call $sizes))))
    (if (i32.eq (local.get $mode) (i32.const 8)) (then (return (call $read))))
    (if (i32.eq (local.get $mode) (i32.const 9)) (then (return (call $absent))))
    (if (i32.eq (local.get $mode) (i32.const 10)) (then (return (call $grow))))
    (if (i32.eq (local.get $mode) (i32.const 11)) (then (return (call $recurse))))
    (i32.const -1)))
