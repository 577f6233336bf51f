;; A complete guest but for one instruction of the reference-types proposal.
(module
  (memory (export "memory") 10)
  (func (export "_initialize"))
  (func (export "sonavel_abi_version") (result i32) (i32.const 1))
  (func (export "sonavel_inbox_ptr") (result i32) (i32.const 65536))
  (func (export "sonavel_outbox_ptr") (result i32) (i32.const 327680))
  (func (export "sonavel_step") (param i32) (result i32)
    (if (result i32) (ref.is_null (ref.null func)) (then (i32.const 0)) (else (i32.const 1)))))
