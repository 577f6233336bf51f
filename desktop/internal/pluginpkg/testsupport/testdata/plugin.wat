;; The module of the test packages: the five guest ABI exports and one
;; exported memory, nothing else.
(module
  (memory (export "memory") 17)
  (func (export "_initialize"))
  (func (export "sonavel_abi_version") (result i32) (i32.const 1))
  (func (export "sonavel_inbox_ptr") (result i32) (i32.const 65536))
  (func (export "sonavel_outbox_ptr") (result i32) (i32.const 327680))
  (func (export "sonavel_step") (param i32) (result i32) (local.get 0))
)
