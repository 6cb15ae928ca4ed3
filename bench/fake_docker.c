// Stands in for the Docker client in the per-tag benchmark: accepts any
// arguments and exits 0 at once. Linked statically so that its own start-up
// costs as little as a process can.
int main(void) { return 0; }
