// Placeholder until the scenario-driven fake lands.
int main() { return 0; }
