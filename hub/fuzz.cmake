# libFuzzer target of the controller's router.
korvex_fuzz_target(hub_router_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/route/router_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/route/router.cpp
  LIBS Boost::headers)
