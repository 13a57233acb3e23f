#include "Application.h"
#include "Unit1.h"

int main(int, char **argv)
{
    return Application::Run(argv[0], [] { return std::make_unique<TForm1>(); });
}
