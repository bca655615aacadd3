#pragma once

// ServiceGateway (the account and analysis calls on one object) lives beside AnalysisGateway.
#include "app/ports/analysis_gateway.h"
