# pocklet_embed(TARGET SYMBOL FILE): compiles FILE's bytes into TARGET, reachable as
# platform::gui::embedded::SYMBOL() (declare it where it is used).
function(pocklet_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND pocklet_embed_tool ${file} ${out} ${symbol}
    DEPENDS pocklet_embed_tool ${file}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
