# Warnings as errors on our own code only; third-party headers come in as SYSTEM.
add_library(pelnix_warnings INTERFACE)
target_compile_options(pelnix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)

if(PELNIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # g++ 12 reports many false maybe-uninitialized warnings in sanitized standard-library code.
  target_compile_options(pelnix_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

# g++ 12's flow-based warnings misfire once the optimiser inlines the standard library: -Wrestrict
# inside libstdc++'s own string copies (GCC bug 105329), -Wstringop-overflow on a vector insert
# of a byte range, -Wmaybe-uninitialized on copies of aggregates that hold optionals. Each would
# stop a plain Release, RelWithDebInfo or MinSizeRel build, so they are off there.
target_compile_options(pelnix_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>:-Wno-restrict;-Wno-stringop-overflow;-Wno-maybe-uninitialized>)
# g++ 12 also pairs Asio's coroutine-frame allocator with the wrong delete in some coroutines and
# warns (-Wmismatched-new-delete); the frame's own operator new and delete do match.
target_compile_options(pelnix_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
