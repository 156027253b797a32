// Program entry: start-up, serving and the stop sequence.
int main() { return 0; }
