# A Tk entry, the toolkit of many small tools, for the window-manager tests: it reports as the
# other receivers do, in lines on standard output.
# Out: "window <id>" (the top level's own window: the one the window manager manages and names
# active is Tk's wrapper around it, its parent), "focus-in", "focus-out", "text <base64 utf-8>".
fconfigure stdout -buffering line
wm title . "Tk Text Field"
wm geometry . 360x90+60+420
set content ""
entry .field -textvariable content -width 40
pack .field -padx 12 -pady {6 40} -fill x
trace add variable content write {apply {args {
    puts "text [binary encode base64 [encoding convertto utf-8 $::content]]"
}}}
bind .field <FocusIn> {puts focus-in}
bind .field <FocusOut> {puts focus-out}
focus .field
update idletasks
puts "window [expr {[winfo id .]}]"
