;; A guest whose step sums 1..n in a loop and returns the sum (mod 2^32):
;; about seven instructions an iteration, so a large n runs for many slices.
;; sonavel_abi_version answers how often _initialize has run.
(module
  (memory (export "memory") 10)
  (global $inits (mut i32) (i32.const 0))
  (func (export "_initialize") (global.set $inits (i32.add (global.get $inits) (i32.const 1))))
  (func (export "sonavel_abi_version") (result i32) (global.get $inits))
  (func (export "sonavel_inbox_ptr") (result i32) (i32.const 65536))
  (func (export "sonavel_outbox_ptr") (result i32) (i32.const 327680))
  (func (export "sonavel_step") (param $n i32) (result i32) (local $acc i32)
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $acc (i32.add (local.get $acc) (local.get $n)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
    (local.get $acc)))
