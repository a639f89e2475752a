# Build helpers shared by every directory of the project.
#
# Firmware is built as one static library per layer and configuration,
# fw_<layer>_<config>. The layers and what each uses are declared with
# rpl_layer() in the top-level CMakeLists.txt; a directory adds its sources to
# a layer with rpl_layer_sources() or rpl_firmware_module(). A layer without
# sources (one not written yet) has no library; asking for it is an error.
#
# Images, unit tests and fuzz targets name the layers they need; the layers
# those use come with them. A test double (rpl_add_double) names the layers it
# stands in for and is linked instead of them; asking for a double and a layer
# it replaces is an error. Every layer, double and board is linked whole, so
# the linker rejects a symbol defined twice and any definition left out:
#
#   rpl_add_image(NAME ipv6-test CONFIG baseline SOURCES app.cpp
#                 LAYERS main DOUBLES rpl_double)
#   rpl_add_unit_test(NAME test_csma SOURCES test_csma.cpp LAYERS mac
#                     DOUBLES link_fake_rdc link_fake_network nbr_policy_double
#                     BOARD board_fake)
#
# rpl_add_image writes images/<name>.txt (what the image is made of) and a
# linker map beside the image; the image check test reads both.
# BOARD sim makes a simulator image (a shared object over board/sim); another
# board registers its recipe with rpl_board().

# Flags for firmware code: no exceptions, no RTTI, warnings are errors.
set(RPL_FW_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-common
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror -Wshadow -Wundef -Wcast-align -Wnull-dereference)

# Flags for host code of ours (simulator, tools, tests).
set(RPL_HOST_COMPILE_OPTIONS -Wall -Wextra -Werror)

# The simulator's libraries and rpl-sim are optimised at link time (GCC,
# unsanitized builds): the engine, the node's models and the radio call each
# other across files on every wake-up of every node. The libraries keep
# ordinary code beside it (fat objects) for the tests that link them.
set(RPL_SIM_LTO_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT RPL_EVAL_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(RPL_SIM_LTO_OPTIONS -flto=auto -ffat-lto-objects)
endif()

# The four firmware configurations and their build options.
set(RPL_FW_CONFIGS uid restore baseline legacy)
set(RPL_FW_DEFS_uid RPL_RESTORE=1 RPL_RESTORE_UID=1)
set(RPL_FW_DEFS_restore RPL_RESTORE=1)
set(RPL_FW_DEFS_baseline)
set(RPL_FW_DEFS_legacy EVAL_LEGACY_LOG=1)

# Simulator images are shared objects: their code is position-independent.
# On a real board (the cross build) it is not, and images are for that board.
if(CMAKE_CROSSCOMPILING)
  set(RPL_PIC OFF)
  set(RPL_DEFAULT_BOARD board_m3)
else()
  set(RPL_PIC ON)
  set(RPL_DEFAULT_BOARD board_sim)
endif()

# Debian's interpreter, which has the python3-* packages the checks use.
set(RPL_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 with Debian's modules")

# rpl_layer(name [USES layer...]): declares a firmware layer and the layers
# its code calls. Declare a layer after the layers it uses.
function(rpl_layer name)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  foreach(dep IN LISTS L_USES)
    get_property(known GLOBAL PROPERTY RPL_LAYER_DECLARED_${dep})
    if(NOT known)
      message(FATAL_ERROR "layer ${name} uses ${dep}, which is not declared before it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY RPL_LAYERS ${name})
  set_property(GLOBAL PROPERTY RPL_LAYER_DECLARED_${name} TRUE)
  set_property(GLOBAL PROPERTY RPL_USES_${name} ${L_USES})
endfunction()

# rpl_layer_sources(layer file... [CONFIGS cfg...]): adds sources to a layer;
# with CONFIGS, to its libraries of those configurations only.
function(rpl_layer_sources layer)
  cmake_parse_arguments(S "" "" "CONFIGS" ${ARGN})
  get_property(known GLOBAL PROPERTY RPL_LAYER_DECLARED_${layer})
  if(NOT known)
    message(FATAL_ERROR "rpl_layer_sources: no layer named ${layer}")
  endif()
  foreach(cfg IN LISTS S_CONFIGS)
    if(NOT cfg IN_LIST RPL_FW_CONFIGS)
      message(FATAL_ERROR "rpl_layer_sources: no configuration named ${cfg}")
    endif()
  endforeach()
  foreach(src IN LISTS S_UNPARSED_ARGUMENTS)
    get_filename_component(abs ${src} ABSOLUTE)
    if(S_CONFIGS)
      foreach(cfg IN LISTS S_CONFIGS)
        set_property(GLOBAL APPEND PROPERTY RPL_LAYER_SOURCES_${layer}_${cfg} ${abs})
      endforeach()
    else()
      set_property(GLOBAL APPEND PROPERTY RPL_LAYER_SOURCES_${layer} ${abs})
    endif()
  endforeach()
endfunction()


# rpl_firmware_module(layer [EXCEPT file...]): adds every .cpp of the calling
# directory (not its subdirectories) to a layer.
function(rpl_firmware_module layer)
  cmake_parse_arguments(M "" "" "EXCEPT" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS M_EXCEPT)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  list(SORT srcs)
  rpl_layer_sources(${layer} ${srcs})
endfunction()

# rpl_firmware_target(target): firmware flags and include paths for a target
# that holds firmware code.
function(rpl_firmware_target target)
  target_compile_options(${target} PRIVATE ${RPL_FW_COMPILE_OPTIONS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# rpl_add_double(NAME n REPLACES layer... [USES layer...] SOURCES ... [HOST]
#                [FIRMWARE double]):
# a test double linked instead of the layers it replaces; it may use others.
# Built per configuration on first use (n_<config>); HOST doubles are host
# code (they may use the standard library's containers), others firmware.
# A real board cannot take host code: there a HOST double's FIRMWARE double
# stands in for it, and an image with a HOST double that has none is not built.
function(rpl_add_double)
  cmake_parse_arguments(D "HOST" "NAME;FIRMWARE" "REPLACES;USES;SOURCES" ${ARGN})
  if(NOT D_REPLACES)
    message(FATAL_ERROR "double ${D_NAME}: REPLACES names no layer")
  endif()
  set(abs)
  foreach(src IN LISTS D_SOURCES)
    get_filename_component(a ${src} ABSOLUTE)
    list(APPEND abs ${a})
  endforeach()
  set_property(GLOBAL PROPERTY RPL_DOUBLE_DECLARED_${D_NAME} TRUE)
  set_property(GLOBAL PROPERTY RPL_DOUBLE_REPLACES_${D_NAME} ${D_REPLACES})
  set_property(GLOBAL PROPERTY RPL_DOUBLE_USES_${D_NAME} ${D_USES})
  set_property(GLOBAL PROPERTY RPL_DOUBLE_SOURCES_${D_NAME} ${abs})
  set_property(GLOBAL PROPERTY RPL_DOUBLE_HOST_${D_NAME} ${D_HOST})
  set_property(GLOBAL PROPERTY RPL_DOUBLE_FIRMWARE_${D_NAME} ${D_FIRMWARE})
endfunction()

# rpl_board(name KIND kind): registers a board library (a target of that name)
# for images; KIND sim makes shared objects for the simulator, KIND elf
# executables for a real board (the board library brings the memory layout).
function(rpl_board name)
  cmake_parse_arguments(B "" "KIND" "" ${ARGN})
  set_property(GLOBAL PROPERTY RPL_BOARD_KIND_${name} ${B_KIND})
endfunction()

# Images, tests and fuzz targets are created at once but get their firmware at
# the end of the configure step (rpl_firmware_libraries), when every layer's
# sources are known.
function(_rpl_defer_link target kind config layers doubles provides board)
  set_property(GLOBAL APPEND PROPERTY RPL_FW_USERS ${target})
  set_property(TARGET ${target} PROPERTY RPL_KIND ${kind})
  set_property(TARGET ${target} PROPERTY RPL_CONFIG ${config})
  set_property(TARGET ${target} PROPERTY RPL_WANT_LAYERS ${layers})
  set_property(TARGET ${target} PROPERTY RPL_WANT_DOUBLES ${doubles})
  set_property(TARGET ${target} PROPERTY RPL_PROVIDES ${provides})
  set_property(TARGET ${target} PROPERTY RPL_BOARD ${board})
endfunction()

# The linker script that places the hottest input sections of simulator
# images (cmake/sim-hot-sections.txt) together: every node maps its own copy
# of an image, and a wake-up that runs on two code pages instead of ten and
# finds its variables in a few lines of one page needs that many fewer TLB
# entries and cache lines per node. Written once per build; a name an image
# lacks matches nothing.
function(_rpl_sim_hot_script out)
  set(list ${PROJECT_SOURCE_DIR}/cmake/sim-hot-sections.txt)
  set(script ${CMAKE_BINARY_DIR}/sim-hot-sections.ld)
  get_property(done GLOBAL PROPERTY RPL_SIM_HOT_SCRIPT)
  if(NOT done)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
    file(STRINGS ${list} names REGEX "^[.]")
    # Code and constants each go to a hot output section beside their usual
    # one; the hot initialised variables end the initialised data, the hot
    # zero-initialised ones begin the rest, so that together they share a
    # few lines. Hot tables that are read-only once relocated (a driver's
    # functions) join the initialised ones: one page fewer per wake-up, for
    # tables that the firmware never writes anyway.
    set(text "")
    set(rodata "")
    set(data "")
    set(bss "")
    foreach(name IN LISTS names)
      if(name MATCHES "^[.]text[.]")
        string(APPEND text "    *(${name})\n")
      elseif(name MATCHES "^[.]rodata[.]")
        string(APPEND rodata "    *(${name})\n")
      elseif(name MATCHES "^[.]data[.]")
        string(APPEND data "    *(${name})\n")
      elseif(name MATCHES "^[.]bss[.]")
        string(APPEND bss "    *(${name})\n")
      endif()
    endforeach()
    set(body "/* Made from cmake/sim-hot-sections.txt by cmake/RplEval.cmake. */\n")
    string(APPEND body "SECTIONS\n{\n  .text.hot :\n  {\n${text}  }\n}\nINSERT BEFORE .text;\n")
    string(APPEND body "SECTIONS\n{\n  .rodata.hot :\n  {\n${rodata}  }\n}\nINSERT AFTER .rodata;\n")
    string(APPEND body "SECTIONS\n{\n  .data.hot :\n  {\n    rpl_sim_hot_begin = .;\n${data}  }\n}\nINSERT AFTER .data;\n")
    string(APPEND body "SECTIONS\n{\n  .bss.hot (NOLOAD) :\n  {\n${bss}    rpl_sim_hot_end = .;\n  }\n}\nINSERT BEFORE .bss;\n")
    file(CONFIGURE OUTPUT ${script} CONTENT "${body}" @ONLY)
    set_property(GLOBAL PROPERTY RPL_SIM_HOT_SCRIPT ${script})
  endif()
  set(${out} ${script} PARENT_SCOPE)
endfunction()

# rpl_add_image(NAME n CONFIG cfg SOURCES ... [LAYERS ...] [DOUBLES ...]
#               [PROVIDES layer...] [BOARD board] [OUTPUT_DIR dir]
#               [ABOUT text] [COMMANDS text]):
# a firmware image: the application's sources, the named layers with the
# layers they use (the doubles in place of the layers they replace; PROVIDES
# names layers whose part the application's own sources play) and one board
# (sim by default: build/<preset>/images/<n>.so, one copy loaded per node).
# CONFIG none builds the sources alone on the board. Beside the image,
# <n>.about says what it is for, the console commands it takes and what it
# is made of (`rpl-sim images` lists them). The board is the build's own
# (RPL_DEFAULT_BOARD: board_sim, or board_m3 in the m3 build), so that one
# declaration makes the image for both.
function(rpl_add_image)
  cmake_parse_arguments(IMG "" "NAME;CONFIG;OUTPUT_DIR;BOARD;ABOUT;COMMANDS"
      "SOURCES;LAYERS;DOUBLES;PROVIDES" ${ARGN})
  if(NOT IMG_OUTPUT_DIR)
    set(IMG_OUTPUT_DIR ${CMAKE_BINARY_DIR}/images)
  endif()
  if(NOT IMG_BOARD)
    set(IMG_BOARD ${RPL_DEFAULT_BOARD})
  endif()
  get_property(board_kind GLOBAL PROPERTY RPL_BOARD_KIND_${IMG_BOARD})
  if(board_kind STREQUAL "elf")
    # Host doubles give way to their firmware doubles, or the image is
    # simulator-only.
    set(doubles)
    foreach(d IN LISTS IMG_DOUBLES)
      get_property(host GLOBAL PROPERTY RPL_DOUBLE_HOST_${d})
      get_property(fw GLOBAL PROPERTY RPL_DOUBLE_FIRMWARE_${d})
      if(host AND NOT fw)
        set_property(GLOBAL APPEND PROPERTY RPL_SIMULATOR_ONLY_IMAGES ${IMG_NAME})
        return()
      endif()
      if(host)
        list(APPEND doubles ${fw})
      else()
        list(APPEND doubles ${d})
      endif()
    endforeach()
    set(IMG_DOUBLES ${doubles})
  endif()
  if(board_kind STREQUAL "sim")
    add_library(${IMG_NAME} MODULE ${IMG_SOURCES})
    # The image's own definitions (printf, rand, its globals) bind inside the
    # copy, never to the host's or another node's.
    target_link_options(${IMG_NAME} PRIVATE -Wl,-Bsymbolic -Wl,-z,now)
    _rpl_sim_hot_script(hot_script)
    target_link_options(${IMG_NAME} PRIVATE -Wl,-T,${hot_script})
    set_property(TARGET ${IMG_NAME} APPEND PROPERTY LINK_DEPENDS ${hot_script})
    # In a fuzz build the sanitizers' runtime and the coverage hooks come
    # from the fuzz target that loads the image.
    if(NOT RPL_EVAL_FUZZ)
      target_link_options(${IMG_NAME} PRIVATE -Wl,--no-undefined)
    endif()
    set_target_properties(${IMG_NAME} PROPERTIES PREFIX "" SUFFIX ".so"
        LIBRARY_OUTPUT_DIRECTORY ${IMG_OUTPUT_DIR})
  elseif(board_kind STREQUAL "elf")
    add_executable(${IMG_NAME} ${IMG_SOURCES})
    # Linked by the C driver: an image takes no code from the C++ library,
    # and the link fails if something would pull it in.
    set_target_properties(${IMG_NAME} PROPERTIES SUFFIX ".elf"
        RUNTIME_OUTPUT_DIRECTORY ${IMG_OUTPUT_DIR} LINKER_LANGUAGE C)
  else()
    message(FATAL_ERROR "image ${IMG_NAME}: ${IMG_BOARD} is not a registered board")
  endif()
  rpl_firmware_target(${IMG_NAME})
  # Which input file defines each symbol: the image check reads it.
  target_link_options(${IMG_NAME} PRIVATE
      -Wl,-Map=${IMG_OUTPUT_DIR}/${IMG_NAME}.map -Wl,--cref)
  if(NOT IMG_CONFIG STREQUAL "none")
    target_compile_definitions(${IMG_NAME} PRIVATE ${RPL_FW_DEFS_${IMG_CONFIG}})
  endif()
  set_target_properties(${IMG_NAME} PROPERTIES RPL_OUTPUT_DIR ${IMG_OUTPUT_DIR}
      RPL_APP_SOURCES "${IMG_SOURCES}" RPL_ABOUT "${IMG_ABOUT}" RPL_COMMANDS "${IMG_COMMANDS}")
  _rpl_defer_link(${IMG_NAME} image "${IMG_CONFIG}" "${IMG_LAYERS}" "${IMG_DOUBLES}"
      "${IMG_PROVIDES}" ${IMG_BOARD})
  set_property(GLOBAL APPEND PROPERTY RPL_IMAGES ${IMG_NAME})
endfunction()

# rpl_images_running_rpl(name...): images that must run the routing layer
# itself; their image check fails if its hooks come from anywhere else.
function(rpl_images_running_rpl)
  set_property(GLOBAL APPEND PROPERTY RPL_IMAGES_RUNNING_RPL ${ARGN})
endfunction()

# rpl_add_unit_test(NAME n SOURCES ... [CONFIG cfg] [LAYERS ...] [DOUBLES ...]
#                   [PROVIDES ...] [BOARD board] [LIBS ...]): a GoogleTest
# executable over the named layers (baseline configuration by default),
# doubles and board, as for images; LIBS are host libraries. CTest runs each test in a process of its own.
function(rpl_add_unit_test)
  cmake_parse_arguments(UT "" "NAME;CONFIG;BOARD" "SOURCES;LIBS;LAYERS;DOUBLES;PROVIDES" ${ARGN})
  if(NOT RPL_EVAL_TESTS)
    return()
  endif()
  if(NOT UT_CONFIG)
    set(UT_CONFIG baseline)
  endif()
  add_executable(${UT_NAME} ${UT_SOURCES})
  target_compile_options(${UT_NAME} PRIVATE ${RPL_HOST_COMPILE_OPTIONS})
  target_compile_definitions(${UT_NAME} PRIVATE ${RPL_FW_DEFS_${UT_CONFIG}})
  target_include_directories(${UT_NAME} PRIVATE ${PROJECT_SOURCE_DIR}
      ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${UT_NAME} PRIVATE ${UT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  _rpl_defer_link(${UT_NAME} test ${UT_CONFIG} "${UT_LAYERS}" "${UT_DOUBLES}" "${UT_PROVIDES}"
      "${UT_BOARD}")
  # A directory sets RPL_TEST_LABELS for the tests in it and below it
  # (tests/sim: "sim", which the sanitized run selects).
  set(props TIMEOUT 120)
  if(RPL_TEST_LABELS)
    list(APPEND props LABELS ${RPL_TEST_LABELS})
  endif()
  gtest_discover_tests(${UT_NAME} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES ${props})
endfunction()

# rpl_add_fuzzer(NAME n SOURCES ... [CONFIG cfg] [LAYERS ...] [DOUBLES ...]
#                [PROVIDES ...] [BOARD board] [LIBS ...]): a libFuzzer target (clang builds).
function(rpl_add_fuzzer)
  cmake_parse_arguments(FZ "" "NAME;CONFIG;BOARD" "SOURCES;LIBS;LAYERS;DOUBLES;PROVIDES" ${ARGN})
  if(NOT RPL_EVAL_FUZZ)
    return()
  endif()
  if(NOT FZ_CONFIG)
    set(FZ_CONFIG baseline)
  endif()
  add_executable(${FZ_NAME} ${FZ_SOURCES})
  target_include_directories(${FZ_NAME} PRIVATE ${PROJECT_SOURCE_DIR}
      ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${FZ_NAME} PRIVATE ${RPL_FW_DEFS_${FZ_CONFIG}})
  # The fuzz preset instruments everything (-fsanitize=fuzzer-no-link,...);
  # the targets themselves get libFuzzer's main.
  target_compile_options(${FZ_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${FZ_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${FZ_NAME} PRIVATE ${FZ_LIBS})
  _rpl_defer_link(${FZ_NAME} fuzzer ${FZ_CONFIG} "${FZ_LAYERS}" "${FZ_DOUBLES}" "${FZ_PROVIDES}"
      "${FZ_BOARD}")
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

# The library of a layer or double in a configuration, made on first use.
function(_rpl_library_of kind name cfg out)
  if(kind STREQUAL "layer")
    set(lib fw_${name}_${cfg})
  else()
    set(lib ${name}_${cfg})
    if(NOT TARGET ${lib})
      get_property(srcs GLOBAL PROPERTY RPL_DOUBLE_SOURCES_${name})
      get_property(host GLOBAL PROPERTY RPL_DOUBLE_HOST_${name})
      add_library(${lib} STATIC ${srcs})
      set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ${RPL_PIC})
      target_compile_definitions(${lib} PUBLIC ${RPL_FW_DEFS_${cfg}})
      target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
      if(host)
        if(NOT RPL_EVAL_FUZZ)
          target_compile_options(${lib} PRIVATE ${RPL_HOST_COMPILE_OPTIONS})
        endif()
      else()
        rpl_firmware_target(${lib})
      endif()
    endif()
  endif()
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

# Resolves what a target asked for into layers (top first) and doubles.
function(_rpl_resolve target want_layers want_doubles provides out_layers out_doubles)
  set(replaced ${provides})
  set(todo ${want_layers})
  foreach(d IN LISTS want_doubles)
    get_property(known GLOBAL PROPERTY RPL_DOUBLE_DECLARED_${d})
    if(NOT known)
      message(FATAL_ERROR "${target}: no test double named ${d}")
    endif()
    get_property(r GLOBAL PROPERTY RPL_DOUBLE_REPLACES_${d})
    get_property(u GLOBAL PROPERTY RPL_DOUBLE_USES_${d})
    list(APPEND replaced ${r})
    list(APPEND todo ${u})
  endforeach()
  foreach(l IN LISTS want_layers)
    if(l IN_LIST replaced)
      message(FATAL_ERROR "${target} asks for layer ${l} and for what replaces it")
    endif()
  endforeach()
  set(seen)
  while(todo)
    list(POP_FRONT todo l)
    if(l IN_LIST replaced OR l IN_LIST seen)
      continue()
    endif()
    get_property(known GLOBAL PROPERTY RPL_LAYER_DECLARED_${l})
    if(NOT known)
      message(FATAL_ERROR "${target}: no layer named ${l}")
    endif()
    get_property(srcs GLOBAL PROPERTY RPL_LAYER_SOURCES_${l})
    if(NOT srcs)
      message(FATAL_ERROR "${target} needs layer ${l}, which has no sources yet: "
          "link a double in its place")
    endif()
    list(APPEND seen ${l})
    get_property(u GLOBAL PROPERTY RPL_USES_${l})
    list(APPEND todo ${u})
  endwhile()
  # Top first, in the reverse of the order of declaration.
  get_property(all GLOBAL PROPERTY RPL_LAYERS)
  list(REVERSE all)
  set(ordered)
  foreach(l IN LISTS all)
    if(l IN_LIST seen)
      list(APPEND ordered ${l})
    endif()
  endforeach()
  set(${out_layers} ${ordered} PARENT_SCOPE)
  set(${out_doubles} ${want_doubles} PARENT_SCOPE)
endfunction()

# Writes images/<name>.txt (a one-line summary, then one item per line) and
# images/<name>.about.
function(_rpl_write_manifest img cfg board layers doubles provides libs out)
  get_target_property(dir ${img} RPL_OUTPUT_DIR)
  get_target_property(about ${img} RPL_ABOUT)
  get_target_property(commands ${img} RPL_COMMANDS)
  get_target_property(app ${img} RPL_APP_SOURCES)
  get_target_property(src_dir ${img} SOURCE_DIR)
  set(app_rel)
  foreach(s IN LISTS app)
    if(NOT IS_ABSOLUTE ${s})
      set(s ${src_dir}/${s})
    endif()
    file(RELATIVE_PATH r ${PROJECT_SOURCE_DIR} ${s})
    list(APPEND app_rel ${r})
  endforeach()
  set(parts)
  foreach(d IN LISTS doubles)
    get_property(r GLOBAL PROPERTY RPL_DOUBLE_REPLACES_${d})
    string(REPLACE ";" "," r "${r}")
    list(APPEND parts "${d} for ${r}")
  endforeach()
  foreach(p IN LISTS provides)
    list(APPEND parts "application for ${p}")
  endforeach()
  string(REPLACE ";" " " layers_s "${layers}")
  set(summary "${img} (${cfg}, ${board}): ${layers_s}")
  if(NOT layers)
    set(summary "${img} (${cfg}, ${board}): no firmware layers")
  endif()
  if(parts)
    string(REPLACE ";" ", " parts_s "${parts}")
    string(APPEND summary " + ${parts_s}")
  endif()
  string(REPLACE ";" " " defs "${RPL_FW_DEFS_${cfg}}")
  string(REPLACE ";" " " app_s "${app_rel}")
  string(REPLACE ";" " " doubles_s "${doubles}")
  string(REPLACE ";" " " provides_s "${provides}")
  set(files)
  foreach(lib IN LISTS libs)
    string(APPEND files "library: ${lib} $<TARGET_FILE:${lib}>\n")
  endforeach()
  file(GENERATE OUTPUT ${dir}/${img}.txt CONTENT
"${summary}
image: ${img} $<TARGET_FILE:${img}>
configuration: ${cfg} ${defs}
board: ${board}
application: ${app_s}
layers: ${layers_s}
doubles: ${doubles_s}
provided by the application: ${provides_s}
${files}map: ${dir}/${img}.map
")
  set(about_text "${about}\n")
  if(commands)
    string(APPEND about_text "commands: ${commands}\n")
  endif()
  string(REGEX REPLACE "^[^:]*: " "" made_of "${summary}")
  string(APPEND about_text "made of: ${made_of}; ${cfg} configuration on ${board}\n")
  file(GENERATE OUTPUT ${dir}/${img}.about CONTENT "${about_text}")
  set(${out} "${summary}\n" PARENT_SCOPE)
endfunction()

# Links one image, test or fuzz target with its layers, doubles and board.
function(_rpl_link target)
  get_target_property(kind ${target} RPL_KIND)
  get_target_property(cfg ${target} RPL_CONFIG)
  get_target_property(want_layers ${target} RPL_WANT_LAYERS)
  get_target_property(want_doubles ${target} RPL_WANT_DOUBLES)
  get_target_property(provides ${target} RPL_PROVIDES)
  get_target_property(board ${target} RPL_BOARD)
  foreach(v want_layers want_doubles provides board)
    if(NOT ${v})
      set(${v})
    endif()
  endforeach()
  set(layers)
  set(doubles)
  set(libs)
  if(NOT cfg STREQUAL "none")
    _rpl_resolve(${target} "${want_layers}" "${want_doubles}" "${provides}" layers doubles)
    foreach(d IN LISTS doubles)
      _rpl_library_of(double ${d} ${cfg} lib)
      list(APPEND libs ${lib})
    endforeach()
    foreach(l IN LISTS layers)
      _rpl_library_of(layer ${l} ${cfg} lib)
      list(APPEND libs ${lib})
    endforeach()
  endif()
  if(board)
    list(APPEND libs ${board})
  endif()
  if(libs)
    string(REPLACE ";" "," joined "${libs}")
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${joined}>")
  endif()
  set_property(TARGET ${target} PROPERTY RPL_LAYERS ${layers})
  if(kind STREQUAL "image")
    _rpl_write_manifest(${target} ${cfg} "${board}" "${layers}" "${doubles}" "${provides}"
        "${libs}" summaries)
    set_property(GLOBAL APPEND_STRING PROPERTY RPL_IMAGE_SUMMARIES "${summaries}")
  endif()
endfunction()

# Makes fw_<layer>_<config> for every layer with sources and configuration:
# static (position-independent for the simulator), built with that
# configuration's options.
# Then links every image, test and fuzz target, writes images/index.txt and
# adds a check of every image to the tests.
function(rpl_firmware_libraries)
  get_property(all GLOBAL PROPERTY RPL_LAYERS)
  foreach(l IN LISTS all)
    get_property(srcs GLOBAL PROPERTY RPL_LAYER_SOURCES_${l})
    if(NOT srcs)
      continue()
    endif()
    foreach(cfg IN LISTS RPL_FW_CONFIGS)
      get_property(cfg_srcs GLOBAL PROPERTY RPL_LAYER_SOURCES_${l}_${cfg})
      add_library(fw_${l}_${cfg} STATIC ${srcs} ${cfg_srcs})
      # A real board's build makes only the libraries its images link.
      set_target_properties(fw_${l}_${cfg} PROPERTIES POSITION_INDEPENDENT_CODE ${RPL_PIC}
          EXCLUDE_FROM_ALL ${CMAKE_CROSSCOMPILING})
      target_compile_definitions(fw_${l}_${cfg} PUBLIC ${RPL_FW_DEFS_${cfg}})
      rpl_firmware_target(fw_${l}_${cfg})
    endforeach()
  endforeach()
  get_property(users GLOBAL PROPERTY RPL_FW_USERS)
  foreach(t IN LISTS users)
    _rpl_link(${t})
  endforeach()
  get_property(summaries GLOBAL PROPERTY RPL_IMAGE_SUMMARIES)
  if(summaries)
    file(WRITE ${CMAKE_BINARY_DIR}/images/index.txt "${summaries}")
  endif()
  if(RPL_EVAL_TESTS)
    # Each layer with the closure of what it uses, in the baseline
    # configuration, for the check that the declarations are true.
    set(text)
    foreach(l IN LISTS all)
      get_property(srcs GLOBAL PROPERTY RPL_LAYER_SOURCES_${l})
      if(srcs)
        _rpl_resolve(layer-${l} "${l}" "" "" closure unused)
        list(REMOVE_ITEM closure ${l})
        string(REPLACE ";" " " closure "${closure}")
        string(APPEND text "${l} $<TARGET_FILE:fw_${l}_baseline> ${closure}\n")
        # A configuration with sources of its own is checked as well.
        foreach(cfg IN LISTS RPL_FW_CONFIGS)
          get_property(cfg_srcs GLOBAL PROPERTY RPL_LAYER_SOURCES_${l}_${cfg})
          if(cfg_srcs)
            string(APPEND text "${l}:${cfg} $<TARGET_FILE:fw_${l}_${cfg}> ${closure}\n")
          endif()
        endforeach()
      endif()
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${text}")
    add_test(NAME layer-check COMMAND ${RPL_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/check-layers.py
        --layers ${CMAKE_BINARY_DIR}/layers.txt
        --upward ${RPL_STACK_BINDINGS} ${RPL_ROUTING_HOOKS} ${RPL_APPLICATION_HOOKS})
  endif()
  # rpl-images: every image, for what may run any of them (the shipped scenarios).
  get_property(images GLOBAL PROPERTY RPL_IMAGES)
  add_custom_target(rpl-images)
  if(images)
    add_dependencies(rpl-images ${images})
  endif()
  # Every image is checked, in the simulator's build and in a real board's.
  if(RPL_EVAL_TESTS OR CMAKE_CROSSCOMPILING)
    get_property(images GLOBAL PROPERTY RPL_IMAGES)
    get_property(running_rpl GLOBAL PROPERTY RPL_IMAGES_RUNNING_RPL)
    get_property(simulator_only GLOBAL PROPERTY RPL_SIMULATOR_ONLY_IMAGES)
    foreach(name IN LISTS running_rpl)
      if(NOT name IN_LIST images AND NOT name IN_LIST simulator_only)
        message(FATAL_ERROR "rpl_images_running_rpl: no image named ${name}")
      endif()
    endforeach()
    foreach(img IN LISTS images)
      get_target_property(dir ${img} RPL_OUTPUT_DIR)
      set(args --manifest ${dir}/${img}.txt --build-dir ${CMAKE_BINARY_DIR})
      if(img IN_LIST running_rpl)
        list(APPEND args --runs-rpl)
      endif()
      add_test(NAME image-check.${img}
          COMMAND ${RPL_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/check-image.py ${args}
          --routing-hooks ${RPL_ROUTING_HOOKS})
    endforeach()
  endif()
endfunction()
