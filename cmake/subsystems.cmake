find_package(Threads REQUIRED)

# lumatuner_subsystem(NAME [DEPS other...]): an object library lt_NAME made of
# src/NAME/*.cpp, with the subsystems it calls recorded for linking.
function(lumatuner_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_win\\.cpp$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(lt_${name} OBJECT ${srcs})
  target_include_directories(lt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(lt_${name} PRIVATE LUMATUNER_BUILDING)
  set_property(GLOBAL PROPERTY LT_DEPS_${name} ${ARG_DEPS})
endfunction()

# Closure of subsystems over their DEPS, in a stable order.
function(lumatuner_closure out)
  set(todo ${ARGN})
  set(done "")
  while(todo)
    list(POP_FRONT todo s)
    if(NOT s IN_LIST done)
      list(APPEND done ${s})
      get_property(d GLOBAL PROPERTY LT_DEPS_${s})
      list(APPEND todo ${d})
    endif()
  endwhile()
  set(${out} ${done} PARENT_SCOPE)
endfunction()

# lumatuner_objects(VAR subsystems...): the object files of the subsystems
# and everything they call.
function(lumatuner_objects out)
  lumatuner_closure(all ${ARGN})
  set(objs "")
  foreach(s ${all})
    list(APPEND objs $<TARGET_OBJECTS:lt_${s}>)
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# lumatuner_link(TARGET subsystems...): links the internal objects of the
# subsystems (and their dependencies) into TARGET, for tests and tools that
# reach behind the exported API.
function(lumatuner_link target)
  lumatuner_objects(objs ${ARGN})
  target_sources(${target} PRIVATE ${objs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE Threads::Threads)
endfunction()
