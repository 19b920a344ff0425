# The licence texts the installed tree carries in share/doc/pocklet-tessarine/: the suite's
# own, and the notices of what is built into the programs (the GUI toolkit and BLAKE3 are
# linked statically, the JSON and TOML libraries' header code is compiled in, the fonts are
# embedded). Libraries linked from their Debian packages carry their notices in those
# packages; fmt's licence lets its compiled-in code go without its notice.
set(POCKLET_DOC_DIR share/doc/pocklet-tessarine)

file(GLOB blake3_licences /usr/share/cargo/registry/blake3-*/LICENSE)
list(SORT blake3_licences)
list(POP_BACK blake3_licences blake3_licence)

set(pocklet_licence_sources
  "${PROJECT_SOURCE_DIR}/LICENSE|LICENSE"
  "/usr/share/doc/libimgui-dev/copyright|third-party/imgui.copyright"
  "${blake3_licence}|third-party/blake3.LICENSE"
  "/usr/share/doc/nlohmann-json3-dev/copyright|third-party/nlohmann-json.copyright"
  "/usr/share/doc/libtomlplusplus-dev/copyright|third-party/tomlplusplus.copyright"
  "${PROJECT_SOURCE_DIR}/build/assets/Nunito-OFL.txt|third-party/nunito.OFL.txt"
  "/usr/share/doc/fonts-inter/copyright|third-party/fonts-inter.copyright"
  "/usr/share/doc/fonts-jetbrains-mono/copyright|third-party/fonts-jetbrains-mono.copyright"
  "/usr/share/doc/fonts-dejavu-core/copyright|third-party/fonts-dejavu-core.copyright"
  # JetBrains Mono and Inter name the Apache licence without carrying its text.
  "/usr/share/common-licenses/Apache-2.0|third-party/Apache-2.0")

foreach(pair IN LISTS pocklet_licence_sources)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "licence text ${source} is missing (scripts/debian-packages.txt, scripts/fetch-assets)")
  endif()
  get_filename_component(target_dir "${target}" DIRECTORY)
  get_filename_component(target_name "${target}" NAME)
  install(FILES "${source}" DESTINATION "${POCKLET_DOC_DIR}/${target_dir}" RENAME "${target_name}")
endforeach()
