;; A guest whose single instructions cost a lot: sonavel_step(0) fills memory
;; with memory.fill over and over, counting the fills in the word at 0;
;; sonavel_step(1) hands fd_write 8000000 empty pieces listed at 4 MiB, with
;; the count written to the word at 4, and then spins;
;; sonavel_step(n > 1) asks random_get for n bytes at 65536 and then spins.
;; Neither returns: only a stop ends them.
(module
  (import "wasi_snapshot_preview1" "random_get" (func $random (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1100)
  (func (export "_initialize"))
  (func (export "sonavel_abi_version") (result i32) (i32.const 1))
  (func (export "sonavel_inbox_ptr") (result i32) (i32.const 65536))
  (func (export "sonavel_outbox_ptr") (result i32) (i32.const 327680))
  (func (export "sonavel_step") (param $n i32) (result i32)
    (if (i32.eqz (local.get $n))
      (then
        (loop $fill
          (memory.fill (i32.const 8) (i32.const 1) (i32.const 1024))
          (i32.store (i32.const 0) (i32.add (i32.load (i32.const 0)) (i32.const 1)))
          (br $fill))))
    (if (i32.eq (local.get $n) (i32.const 1))
      (then
        (drop (call $write (i32.const 1) (i32.const 4194304) (i32.const 8000000) (i32.const 4)))
        (loop $wait (br $wait))))
    (drop (call $random (i32.const 65536) (local.get $n)))
    (loop $spin (br $spin))
    (i32.const 0)))
