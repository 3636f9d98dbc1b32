# Doxygen input filter for the headers: a line that is only a // comment becomes a /// comment, a
# // comment after a declaration ending in ';' or ',' becomes ///<, and in the comment's text the
# characters Doxygen would read as commands or markup are escaped (outside `code spans`). Lines and
# their count stay as they are, so Doxygen's line numbers match the header.
function escape(text,    out, parts, n, i) {
  n = split(text, parts, "`")
  out = ""
  for (i = 1; i <= n; i++) {
    if (i > 1) out = out "`"
    if (i % 2 == 1 || i == n) {
      gsub(/\\/, "\\\\\\\\", parts[i])
      gsub(/@/, "\\@", parts[i])
      gsub(/</, "\\<", parts[i])
      gsub(/>/, "\\>", parts[i])
      gsub(/&/, "\\\\&", parts[i])
      gsub(/#/, "\\#", parts[i])
      gsub(/%/, "\\%", parts[i])
      gsub(/\$/, "\\$", parts[i])
    }
    out = out parts[i]
  }
  return out
}
/^[ \t]*\/\/\// { print; next }
/^[ \t]*\/\/!/ { print; next }
/^[ \t]*\/\// {
  match($0, /^[ \t]*\/\//)
  lead = substr($0, 1, RLENGTH - 2)
  print lead "///" escape(substr($0, RLENGTH + 1))
  next
}
/[;,][ \t]+\/\/ / && !/"/ {
  i = index($0, "// ")
  print substr($0, 1, i - 1) "///< " escape(substr($0, i + 3))
  next
}
{ print }
