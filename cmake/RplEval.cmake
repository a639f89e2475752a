# Build helpers shared by every directory of the project.

# Flags for firmware code: no exceptions, no RTTI, warnings are errors.
set(RPL_FW_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-common
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror -Wshadow -Wundef -Wcast-align -Wnull-dereference)

# Flags for host code of ours (simulator, tools, tests).
set(RPL_HOST_COMPILE_OPTIONS -Wall -Wextra -Werror)

# The four firmware configurations and their build options.
set(RPL_FW_CONFIGS uid restore baseline legacy)
set(RPL_FW_DEFS_uid RPL_RESTORE=1 RPL_RESTORE_UID=1)
set(RPL_FW_DEFS_restore RPL_RESTORE=1)
set(RPL_FW_DEFS_baseline)
set(RPL_FW_DEFS_legacy EVAL_LEGACY_LOG=1)

define_property(GLOBAL PROPERTY RPL_FW_SOURCES
    BRIEF_DOCS "firmware sources" FULL_DOCS "sources of every firmware module")

# rpl_firmware_sources(file...): adds a module's sources to every firmware library.
function(rpl_firmware_sources)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY RPL_FW_SOURCES ${abs})
  endforeach()
endfunction()

# rpl_firmware_target(target): firmware flags and include paths for a target
# that holds firmware code (the libraries, applications, test images).
function(rpl_firmware_target target)
  target_compile_options(${target} PRIVATE ${RPL_FW_COMPILE_OPTIONS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Makes fw_<config> for each configuration: a static, position-independent
# library of all firmware modules built with that configuration's options.
function(rpl_firmware_libraries)
  get_property(srcs GLOBAL PROPERTY RPL_FW_SOURCES)
  if(NOT srcs)
    return()
  endif()
  foreach(cfg IN LISTS RPL_FW_CONFIGS)
    add_library(fw_${cfg} STATIC ${srcs})
    set_target_properties(fw_${cfg} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_definitions(fw_${cfg} PUBLIC ${RPL_FW_DEFS_${cfg}})
    rpl_firmware_target(fw_${cfg})
  endforeach()
endfunction()

# rpl_add_image(NAME n CONFIG cfg SOURCES ... [LIBS ...] [ABOUT text]
#               [COMMANDS text]): a firmware image for the simulator: one
# shared object with the image's application, the firmware of that
# configuration (none with CONFIG none) and the simulated board. Written to
# build/<preset>/images/<n>.so; the simulator loads one copy per node.
# Beside it, <n>.about says what the image is for, the console commands it
# takes and what it is made of (`rpl-sim images` lists them).
function(rpl_add_image)
  cmake_parse_arguments(IMG "" "NAME;CONFIG;OUTPUT_DIR;ABOUT;COMMANDS" "SOURCES;LIBS" ${ARGN})
  if(NOT IMG_OUTPUT_DIR)
    set(IMG_OUTPUT_DIR ${CMAKE_BINARY_DIR}/images)
  endif()
  add_library(${IMG_NAME} MODULE ${IMG_SOURCES})
  # The firmware's main goes into firmware images only, never into
  # fw_<config>, so that unit tests keep GoogleTest's main.
  if(NOT IMG_CONFIG STREQUAL "none")
    get_property(fw_main GLOBAL PROPERTY RPL_FW_MAIN_SOURCE)
    target_sources(${IMG_NAME} PRIVATE ${fw_main})
  endif()
  rpl_firmware_target(${IMG_NAME})
  # The image's own definitions (printf, rand, its globals) bind inside the
  # copy, never to the host's or another node's.
  target_link_options(${IMG_NAME} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined -Wl,-z,now)
  if(IMG_CONFIG STREQUAL "none")
    target_link_libraries(${IMG_NAME} PRIVATE ${IMG_LIBS} board_sim)
  else()
    target_compile_definitions(${IMG_NAME} PRIVATE ${RPL_FW_DEFS_${IMG_CONFIG}})
    target_link_libraries(${IMG_NAME} PRIVATE ${IMG_LIBS}
        -Wl,--start-group fw_${IMG_CONFIG} board_sim -Wl,--end-group)
  endif()
  set_target_properties(${IMG_NAME} PROPERTIES PREFIX "" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${IMG_OUTPUT_DIR})
  set_property(GLOBAL APPEND PROPERTY RPL_IMAGES ${IMG_NAME})
  set(parts ${IMG_LIBS} board_sim)
  if(NOT IMG_CONFIG STREQUAL "none")
    list(PREPEND parts fw_${IMG_CONFIG})
  endif()
  list(JOIN parts ", " parts)
  set(about "${IMG_ABOUT}\n")
  if(IMG_COMMANDS)
    string(APPEND about "commands: ${IMG_COMMANDS}\n")
  endif()
  string(APPEND about "made of: ${parts}\n")
  file(GENERATE OUTPUT ${IMG_OUTPUT_DIR}/${IMG_NAME}.about CONTENT "${about}")
endfunction()

# rpl_add_unit_test(NAME n SOURCES ... LIBS ...): a GoogleTest executable;
# CTest runs each of its tests in a process of its own.
function(rpl_add_unit_test)
  cmake_parse_arguments(UT "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT RPL_EVAL_TESTS)
    return()
  endif()
  add_executable(${UT_NAME} ${UT_SOURCES})
  target_compile_options(${UT_NAME} PRIVATE ${RPL_HOST_COMPILE_OPTIONS})
  target_include_directories(${UT_NAME} PRIVATE ${PROJECT_SOURCE_DIR}
      ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${UT_NAME} PRIVATE ${UT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${UT_NAME} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 120)
endfunction()

# rpl_add_fuzzer(NAME n SOURCES ... LIBS ...): a libFuzzer target (clang builds).
function(rpl_add_fuzzer)
  cmake_parse_arguments(FZ "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT RPL_EVAL_FUZZ)
    return()
  endif()
  add_executable(${FZ_NAME} ${FZ_SOURCES})
  target_include_directories(${FZ_NAME} PRIVATE ${PROJECT_SOURCE_DIR}
      ${PROJECT_SOURCE_DIR}/tests)
  # The fuzz preset instruments everything (-fsanitize=fuzzer-no-link,...);
  # the targets themselves get libFuzzer's main.
  target_compile_options(${FZ_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${FZ_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${FZ_NAME} PRIVATE ${FZ_LIBS})
  set_target_properties(${FZ_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY RPL_FUZZERS ${FZ_NAME})
endfunction()

# rpl_add_subdirs(): adds every immediate subdirectory that has a CMakeLists.txt.
function(rpl_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# rpl_firmware_module(): registers every .cpp of the calling directory
# (not its subdirectories) as firmware sources.
function(rpl_firmware_module)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT srcs)
  rpl_firmware_sources(${srcs})
endfunction()
