// Linked with one module's every object and the modules below it; never run.
int main() { return 0; }
