// Linked with every object of libkestrune-host forced in, this program proves that everything the
// library calls resolves: in the SDK, or in the third-party libraries host/macos-imports.txt names.
int main() {
  return 0;
}
