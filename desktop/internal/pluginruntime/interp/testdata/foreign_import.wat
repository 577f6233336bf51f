;; A complete guest that imports a function from outside the WASI module.
(module
  (import "env" "hostcall" (func $hostcall))
  (memory (export "memory") 10)
  (func (export "_initialize") (call $hostcall))
  (func (export "sonavel_abi_version") (result i32) (i32.const 1))
  (func (export "sonavel_inbox_ptr") (result i32) (i32.const 65536))
  (func (export "sonavel_outbox_ptr") (result i32) (i32.const 327680))
  (func (export "sonavel_step") (param i32) (result i32) (i32.const 0)))
