// The library's storyboards and nibs: the toolkit calls this once, before its first lookup.
extern "C" void velmora_register_library_storyboards() {}
