# Tidies the roff that scdoc writes so that `mandoc -T lint` has nothing to
# say: drops the paragraph macros that open nothing (right after a section
# heading, or followed by another break), moves one that ends an indented
# block to after the block's end, and folds filled text lines longer
# than 80 bytes at a blank. Lines inside .nf/.fi are left as they are, since
# there a line break is part of the text.
#   awk -f tidy.awk page.roff
function breaks(line) { return line ~ /^\.(SH|SS|P|PP|LP)( |$)/ }
function emit(line,   cut, i, rest) {
  while (!nofill && length(line) > 80 && line !~ /^[.']/) {
    cut = 0
    for (i = 80; i > 1; i--) {
      rest = substr(line, i + 1)
      if (substr(line, i, 1) == " " && rest !~ /^[ .']/ && rest != "") { cut = i; break }
    }
    if (!cut) break
    print substr(line, 1, cut - 1)
    line = substr(line, cut + 1)
  }
  print line
}
{
  if ($0 ~ /^\.nf( |$)/) nofill = 1
  if ($0 ~ /^\.fi( |$)/) nofill = 0
}
/^\.P$/ {
  # A paragraph right after a heading or another break is skipped by roff.
  if (prev ~ /^\.(SH|SS|TH)( |$)/ || prev == ".P" || prev == "") next
  held = 1
  next
}
{
  # A paragraph that would end an indented block opens the next one instead.
  if (held && $0 == ".RE") {
    emit($0)
    prev = $0
    next
  }
  if (held) {
    held = 0
    if (!breaks($0)) emit(".P")
  }
  emit($0)
  prev = $0
}
