# WebAssembly test fixtures, made at build time from text and C sources.
#
#   include(SonavelWasm)
#   sonavel_wasm_fixtures(NAME interp_fixtures WAT testdata/a.wat C testdata/b.c)
#     -> target interp_fixtures building ${CMAKE_CURRENT_BINARY_DIR}/wasm/a.wasm
#        and b.wasm; the folder is in the variable interp_fixtures_DIR.
#
# .wat files go through wabt's wat2wasm with its default features (reference
# types included, so fixtures can hold what the sandbox must refuse). .c files
# are freestanding reactors: clang --target=wasm32 with wasm-ld, no libc, no
# entry point, exports named in the source with export_name attributes.
include_guard(GLOBAL)

find_program(SONAVEL_WAT2WASM wat2wasm REQUIRED)
find_program(SONAVEL_WASM_CC NAMES clang clang-16 clang-14 REQUIRED)

function(sonavel_wasm_fixtures)
  cmake_parse_arguments(A "" "NAME" "WAT;C" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/wasm)
  set(outs "")
  foreach(src IN LISTS A_WAT A_C)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(ext ${src} LAST_EXT)
    set(out ${dir}/${stem}.wasm)
    if(ext STREQUAL ".wat")
      set(cmd ${SONAVEL_WAT2WASM} ${abs} -o ${out})
    else()
      set(cmd ${SONAVEL_WASM_CC} --target=wasm32 -O2 -nostdlib -ffreestanding
          -Wall -Werror -Wl,--no-entry -Wl,-z,stack-size=65536 ${abs} -o ${out})
    endif()
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${cmd}
      DEPENDS ${abs}
      COMMENT "Building ${stem}.wasm"
      VERBATIM)
    list(APPEND outs ${out})
  endforeach()
  add_custom_target(${A_NAME} DEPENDS ${outs})
  set(${A_NAME}_DIR ${dir} PARENT_SCOPE)
endfunction()

# A WebAssembly module built from several freestanding C sources (the role
# modules the program ships), with the fixtures' compiler settings.
#
#   sonavel_wasm_module(OUTPUT ${dir}/artwork.wasm SRCS modules/artwork.c guest/guest.c
#                       DEPENDS guest/guest.h)
function(sonavel_wasm_module)
  cmake_parse_arguments(A "" "OUTPUT" "SRCS;DEPENDS" ${ARGN})
  set(abs "")
  foreach(src IN LISTS A_SRCS A_DEPENDS)
    get_filename_component(a ${src} ABSOLUTE)
    list(APPEND abs ${a})
  endforeach()
  set(srcs "")
  foreach(src IN LISTS A_SRCS)
    get_filename_component(a ${src} ABSOLUTE)
    list(APPEND srcs ${a})
  endforeach()
  get_filename_component(dir ${A_OUTPUT} DIRECTORY)
  get_filename_component(stem ${A_OUTPUT} NAME)
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${SONAVEL_WASM_CC} --target=wasm32 -O2 -nostdlib -ffreestanding -Wall -Werror
            -Wl,--no-entry -Wl,-z,stack-size=65536 ${srcs} -o ${A_OUTPUT}
    DEPENDS ${abs}
    COMMENT "Building ${stem}"
    VERBATIM)
endfunction()
