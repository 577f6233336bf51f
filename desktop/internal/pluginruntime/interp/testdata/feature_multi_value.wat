(module
  (func $pair (result i32 i32) (i32.const 40) (i32.const 2))
  (func (export "f") (result i32) (call $pair) (i32.add)))
