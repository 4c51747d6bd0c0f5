/*
 * Supplies the fixed data of each scenario through two separate switches over the same id: one
 * yields the Chinese texts and the par time, the other the operations that bring an instrument to
 * the starting point. Nothing is stored or carried out here; each call builds its result afresh,
 * and the caller applies the operations in list order. A new ScenarioId needs a case in both
 * switches, or it drops through to the empty results after them.
 */
#include "core/training.hpp"

namespace quorin::training {

namespace {

// The samples every scenario starts from: cells on a holey film in grid 1 (tissue for
// lift-out) and an empty continuous film in grid 2, all earlier work cleared.
op::SetSamples fresh_samples(Load grid1_load) {
    op::SetSamples s;
    s.samples.grid1 = GridConfig{200, Film::Holey, grid1_load};
    s.samples.grid2 = GridConfig{200, Film::Continuous, Load::Empty};
    s.clear_edits = true;
    return s;
}

}  // namespace

ScenarioInfo info(ScenarioId id) {
    switch (id) {
    case ScenarioId::Eucentric:
        // The braces follow the member order of ScenarioInfo, so the number closing each list is
        // par_seconds: 300 s here, then 900 and 1800 for the longer tasks.
        return {id, "共心高度",
                "把测试芯片调到共心高度：Z 链接正确，样品在共心点 ±3 µm 内，台子倾转到两镜筒夹角（Thermo 52°，其他机型见「机器」页），SEM 对好焦。",
                {
                    "台子 0°，先把 SEM 视场缩到 20 µm 左右再对焦（低倍下自动对焦不够准），点 Link Z to FWD。",
                    "把 Z 移到 SEM 共心工作距离（Thermo 4 mm，其他机型见「机器」页），再对焦、再链接。",
                    "倾转到两镜筒夹角（台子页上有这个角度的按钮），看 FIB 图像上同一特征是否偏离中心十字，用 Z 微调把它拉回来。",
                    "倾转前后特征在 SEM 图像里不再跑动，说明到了共心高度。",
                },
                300};
    case ScenarioId::Lamella:
        return {id, "细胞薄片",
                "在 Grid 1 的细胞上切出约 200 nm 厚的薄片，并把它移到 SEM 中心十字下（平躺或竖着都行，按最薄方向量厚度）。",
                {
                    "先做共心高度，再用座子预倾加台子倾转，让 FIB 和样品表面成 10–20°（FIB 页显示束–表面角）。",
                    "在「加工」页选应用文件 Ice（冷冻），在 FIB 图像里找到细胞，画两个相对的截面 RCS（扫描方向一个朝下、一个朝上），中间留约 200 nm 加上两侧的余量。两个框都要够高（各 5 µm 以上），把薄片上下的细胞和冰全部去掉，否则俯视时看到的是没切掉的上层。",
                    "Z 尺寸是沿束方向，掠射角下要比细胞高度大很多（约 25–30 µm）。",
                    "RCS 会在截面上留下再沉积层：不要移台，紧接着在同一视场用低束流（几十 pA）的清洁截面 CCS 把两面各抛一遍，面边贴着 FIB 图上看到的薄片（先做一次 FIB 自动亮度对比度）。",
                    "抛光后再把台子倾转到抵消预倾，从正上方用 SEM 看：薄片是切口中央那块细胞形状的平片（能看到细胞核等层次），把十字放在它中间，在仿真真值读最薄方向厚度。",
                    "薄片只有几百 nm，5 kV 电子大多穿透过去、信号很弱：把 SEM 降到 2–3 kV 再点「自动亮度对比度」，细胞核和细胞质的层次才清楚。",
                },
                900};
    case ScenarioId::LiftOut:
        return {id, "组织 lift-out",
                "从 Grid 1 的组织块上切下一块，用 EasyLift 转到 Grid 2 焊上，用 FIB 切断针和块的连接，最后退出针和 GIS。",
                {
                    "共心高度。保护层用 GIS 整片喷（flash）：加热、插入、开阀几秒再关，前驱体凝在整个样品上，再用电子束/离子束扫一扫让它固化。冷冻下不能画 Pt dep 图形局部沉积。喷完退出 GIS。",
                    "倾转到两镜筒夹角，块的上下两侧挖 trench，左右切开；台子转到 12° 左右，沿块的下壁斜切 undercut，要切到整块底下。",
                    "插针、慢慢下降到刚接触（或留不到 2 µm 的缝），在针尖旁边（离针杆远的一侧）的块上画小矩形铣一下：溅出来的材料反沉积到针和块之间的缝里把它们焊上，再点提起。装了铜块就铣铜块靠近块的边缘，铜反沉积焊得更牢。",
                    "抬针、退针，台子移到 Grid 2，插针，看「离表面」读数把块降到网格条上方不到 2 µm（别硬压，焊点会受力），在块边缘旁边的网格条上铣一下，反沉积把块焊到网格上；EasyLift 会提示有没有焊上。再用 FIB 在针和块之间铣一刀切断连接，退针。",
                },
                1800};
    }
    // Reached only by an id without a case. The result has empty texts and a par time of 0, but
    // its id member reads Eucentric, the default.
    return {};
}

std::vector<Operation> setup(ScenarioId id) {
    switch (id) {
    case ScenarioId::Eucentric: {
        // To the chip, with y written as negative zero.
        StageMove to_chip;
        to_chip.x = 0.006;
        // -0.0 == 0.0 holds, so comparisons see plain zero; only the sign bit differs, which shows
        // when the value is printed.
        to_chip.y = -0.0;
        return {fresh_samples(Load::Cells), op::MoveStage{to_chip}};
    }
    case ScenarioId::Lamella: return {fresh_samples(Load::Cells)};
    case ScenarioId::LiftOut: return {fresh_samples(Load::Tissue)};
    }
    // An id without a case gets no operations at all, not even the sample change.
    return {};
}

}  // namespace quorin::training
